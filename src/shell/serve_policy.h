#pragma once
// Who may talk to the headless server: the loopback page holding the token, nobody else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lanterna {

// Bearer check in constant time over the token's length; any other scheme or a missing header fails.
bool bearer_matches(std::string_view authorization, std::string_view token);

// An Origin, when sent, must be this server's own.
bool origin_allowed(std::string_view origin, std::uint16_t port);

// Content security policy of the served and windowed page: own scripts only, no eval, no inline script.
extern const char* const kPageCsp;

// A token given in LANTERNA_SERVE_TOKEN must be at least this long.
inline constexpr std::size_t kMinServeTokenLength = 32;

// `lanterna serve [--port N]`.
struct ServeOptions {
    std::uint16_t port = 0;
};
// Reads the arguments after "serve"; fills `error` on a bad one.
ServeOptions parse_serve_args(int argc, char** argv, int first, std::string& error);

}  // namespace lanterna
