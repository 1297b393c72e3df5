#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/cli.h"
#include "common/stop_signal.h"
#include "core/env.h"
#include "core/text.h"
#include "zudivodu-rozaza/api.h"
#include "zudivodu-rozaza/commands.h"
#include "zudivodu-rozaza/router.h"

namespace lanterna::router_program {
namespace {

constexpr std::uint16_t kDefaultHealthPort = 3005;
// The shortest ZUDIVODU_ROZAZA_TOKEN accepted.
constexpr std::size_t kMinTokenLength = 32;
constexpr const char* kDefaultEngineUrl = "http://127.0.0.1:4096";

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only a whole decimal number from 1 to 65535 passes: "8080x" stops before the end, "0" and
    // "70000" are out of range, and "-1" does not parse as unsigned.
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> env_text(const char* name) {
    auto value = env_var(name);
    // A variable set to spaces counts as unset.
    if (!value || is_blank(*value)) return std::nullopt;
    return value;
}

}  // namespace

int run_serve(const std::vector<std::string>& args) {
    sidecar::FlagSpec spec;
    spec.options = {"--opencode-url"};
    spec.min_positional = 1;
    spec.max_positional = 1;
    auto flags = sidecar::parse_flags(args, spec);
    if (!flags) return sidecar::usage_error(kProgram, flags.error(), usage());

    std::error_code ec;
    fs::path workspace = fs::absolute(flags->positional[0], ec).lexically_normal();
    if (ec || !fs::is_directory(workspace)) {
        std::fprintf(stderr, "%s: the workspace folder %s does not exist\n", kProgram, flags->positional[0].c_str());
        return 1;
    }
    std::string workspace_text = workspace.string();
    // A trailing separator survives lexically_normal, as in "/home/me/ws/", so it is dropped here
    // to give "/home/me/ws". The size check leaves the root "/" whole.
    if (workspace_text.size() > 1 && workspace_text.back() == '/') workspace_text.pop_back();

    ConfigStore store(config_path());
    auto config = store.read();
    if (!config) std::fprintf(stderr, "[router] %s\n", config.error().c_str());

    std::uint16_t port = kDefaultHealthPort;
    // The environment wins over the saved healthPort, and a bad value in it stops the program. An
    // unparsable saved value only falls back to 3005.
    if (auto from_env = env_text("OPENCODE_ROUTER_HEALTH_PORT")) {
        auto parsed = parse_port(trim(*from_env));
        if (!parsed)
            return sidecar::usage_error(
                kProgram, fmt::format("invalid OPENCODE_ROUTER_HEALTH_PORT: \"{}\" is not a port number", *from_env),
                usage());
        port = *parsed;
    } else if (config) {
        if (auto saved = config->setting("healthPort"); saved && parse_port(*saved)) port = *parse_port(*saved);
    }

    RouterOptions options;
    options.workspace = workspace_text;
    std::string url = trim(flags->get("--opencode-url").value_or(""));
    if (url.empty() && config) url = config->setting("opencode.url").value_or("");
    if (url.empty()) url = kDefaultEngineUrl;
    while (url.size() > 8 && url.back() == '/') url.pop_back();
    options.engine.base_url = url;
    options.engine.password = env_text("OPENCODE_SERVER_PASSWORD");
    options.engine.username = env_text("OPENCODE_SERVER_USERNAME");
    // A password on its own still gets the username "opencode", so the engine client and the API
    // check have a full pair.
    if (options.engine.password && !options.engine.username) options.engine.username = "opencode";
    if (config) {
        if (auto ms = config->setting("engine.promptTimeoutMs"))
            options.prompt_timeout = std::chrono::milliseconds(std::strtoull(ms->c_str(), nullptr, 10));
    }

    ApiAuth auth;
    auth.token = env_text("ZUDIVODU_ROZAZA_TOKEN");
    // A short token can be guessed; the ones Lanterna makes are far longer.
    if (auth.token && trim(*auth.token).size() < kMinTokenLength)
        return sidecar::usage_error(
            kProgram, fmt::format("ZUDIVODU_ROZAZA_TOKEN must be at least {} characters long", kMinTokenLength),
            usage());
    // The record of handled messages sits beside the configuration file and is kept across
    // restarts.
    options.seen_file = store.path().parent_path() / "seen-messages";
    Router router(options, store);
    // The API accepts the same credentials used to reach the engine.
    auth.username = options.engine.username;
    auth.password = options.engine.password;
    net::HttpServer server;
    install_routes(server, router, auth);
    auto bound = sidecar::listen(server, "127.0.0.1", port, [&](const std::string&) {
        return fmt::format("listen EADDRINUSE: address already in use 127.0.0.1:{}", port);
    });
    if (!bound) return sidecar::program_error(kProgram, bound.error());

    // What `status` reports about the running router.
    if (config) {
        // Saves the values actually in use, including a port taken from the environment, so the
        // status command can read them later. This runs only after binding succeeded and only when
        // the configuration was read.
        auto saved = store.update([&](RouterConfig& c) -> Status {
            c.settings["opencode.url"] = url;
            c.settings["opencode.directory"] = workspace_text;
            c.settings["healthPort"] = port;
            return ok_status();
        });
        if (!saved) std::fprintf(stderr, "[router] %s\n", saved.error().c_str());
    }
    // Pollers start only once the API is listening.
    router.sync_pollers();
    std::printf("%s %s listening on http://127.0.0.1:%u (workspace %s, engine %s, config %s)\n", kProgram,
                LANTERNA_VERSION, *bound, workspace_text.c_str(), url.c_str(), store.path().c_str());
    std::fflush(stdout);

    auto signal_number = sidecar::wait_for_stop();
    // The message names the signal only when wait_for_stop reports one.
    std::printf("%s stopping%s\n", kProgram, signal_number ? fmt::format(" on signal {}", *signal_number).c_str() : "");
    std::fflush(stdout);
    std::fflush(stderr);
    // Engine prompts may run for minutes, a WeChat long poll or a sign-in wait for half a minute; nothing they hold
    // needs finishing (the configuration file is replaced whole or not at all), so the process ends at once and the
    // system closes its sockets.
    std::_Exit(0);
}

}  // namespace lanterna::router_program
