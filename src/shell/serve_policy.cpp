#include "shell/serve_policy.h"

#include <fmt/format.h>

#include <charconv>

#include "core/crypto.h"

namespace lanterna {

// Images come only from the page itself: a remote image in a message would otherwise load on sight and
// tell its sender the message was read. The page fetches one on a click and shows it as a blob.
const char* const kPageCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; media-src 'self' blob:; "
    "object-src 'none'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'";

bool bearer_matches(std::string_view authorization, std::string_view token) {
    constexpr std::string_view prefix = "Bearer ";
    if (token.empty() || authorization.size() != prefix.size() + token.size()) return false;
    if (authorization.substr(0, prefix.size()) != prefix) return false;
    return constant_time_equal(authorization.substr(prefix.size()), token);
}

bool origin_allowed(std::string_view origin, std::uint16_t port) {
    if (origin.empty()) return true;
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
}

ServeOptions parse_serve_args(int argc, char** argv, int first, std::string& error) {
    ServeOptions options;
    for (int i = first; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        if (arg == "--port") {
            if (i + 1 >= argc) {
                error = "--port needs a number";
                return options;
            }
            value = argv[++i];
        } else if (arg.rfind("--port=", 0) == 0) {
            value = arg.substr(7);
        } else {
            error = fmt::format("Unknown argument for serve: {}", arg);
            return options;
        }
        unsigned port = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
        if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
            error = fmt::format("--port must be a number from 0 to 65535, got {}", value);
            return options;
        }
        options.port = static_cast<std::uint16_t>(port);
    }
    return options;
}

}  // namespace lanterna
