/*
 * Turns the command line and an environment lookup into a ServerConfig, and reports the first
 * problem found as one error line. The common flag parser supplies single-valued options. A
 * separate scan of the raw arguments collects every --workspace, because that parser keeps only
 * the last one. Small helpers trim and check values as they are read: blank-to-absent, base URLs
 * and CORS origin lists. parse_server_config then checks the tokens, the health port and the data
 * folder in a fixed order.
 */
#include "quillion-server/config.h"

#include <fmt/format.h>

#include <charconv>

#include "common/cli.h"
#include "core/text.h"
#include "paths/paths.h"

namespace lanterna::server_program {
namespace {

// Built once on first use and shared by the main parse and by all_values, so both accept the same
// set of options.
const sidecar::FlagSpec& flag_spec() {
    static const sidecar::FlagSpec spec{{"--host", "--port", "--cors", "--approval", "--workspace",
                                         "--opencode-base-url", "--opencode-directory", "--data-dir"},
                                        {},
                                        0,
                                        0};
    return spec;
}

// The common parser keeps the last value of an option; --workspace may be given many times.
std::vector<std::string> all_values(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> values;
    // Mirrors the common parser's word handling: a known option takes its value either after "="
    // or from the next word. Example: ["--workspace","a","--port","80","--workspace=b"] gives
    // ["a","b"], and "80" is skipped as --port's value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // Words after "--" are not options.
        if (word == "--") break;
        auto eq = word.find('=');
        std::string flag = eq == std::string::npos ? word : word.substr(0, eq);
        // Unknown words are skipped without taking a value.
        if (!flag_spec().options.count(flag)) continue;
        std::string value;
        if (eq != std::string::npos) {
            value = word.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // A known option in the next word is still consumed as this option's value. A trailing
            // option with no word after it yields an empty value, which the --workspace check
            // later rejects.
            value = args[++i];
        }
        if (flag == name) values.push_back(value);
    }
    return values;
}

std::optional<std::string> non_blank(const std::optional<std::string>& value) {
    // Absent and whitespace-only values both become nullopt, so the rest of the config only sees
    // trimmed, non-empty strings.
    if (!value || is_blank(*value)) return std::nullopt;
    return trim(*value);
}

Result<std::string> http_base_url(const std::string& flag, const std::string& value) {
    std::string url = trim(value);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!starts_with(url, "http://") && !starts_with(url, "https://"))
        return make_error(fmt::format("invalid {}: \"{}\" is not an http:// or https:// URL", flag, value));
    if (url.find_first_of(" \t\r\n?#") != std::string::npos || url.size() <= std::string("https://").size())
        return make_error(fmt::format("invalid {}: \"{}\" is not a base URL", flag, value));
    return url;
}

Result<std::vector<std::string>> cors_origins(const std::string& value) {
    std::vector<std::string> origins;
    std::size_t start = 0;
    // Using <= lets the piece after the last comma be read. Once that piece ends at value.size(),
    // start moves past the end and the loop stops.
    while (start <= value.size()) {
        auto comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::string origin = trim(std::string_view(value).substr(start, comma - start));
        start = comma + 1;
        // Empty pieces, as in "a,,b" or a trailing comma, are ignored rather than rejected.
        if (origin.empty()) continue;
        while (origin.size() > 1 && origin.back() == '/') origin.pop_back();
        if (origin != "*" && !starts_with(origin, "http://") && !starts_with(origin, "https://"))
            return make_error(fmt::format("invalid --cors: \"{}\" is neither * nor an http(s) origin", origin));
        origins.push_back(origin);
    }
    // "--cors ," or "--cors ' '" ends up here: the flag was given but named nothing.
    if (origins.empty()) return make_error("invalid --cors: no origin given");
    return origins;
}

}  // namespace

std::string usage() {
    return "usage: quillion-server [--host HOST] --port PORT [--cors ORIGIN[,ORIGIN...]] [--approval auto|manual]\n"
           "                       [--workspace PATH]... [--opencode-base-url URL] [--opencode-directory PATH]\n"
           "                       [--data-dir DIR]\n"
           "\n"
           "Serves the workspaces' API and a proxy to the engine on HOST:PORT (default host 127.0.0.1).\n"
           "Environment: QUILLION_TOKEN (client token, Authorization: Bearer), QUILLION_HOST_TOKEN (header\n"
           "X-Quillion-Host-Token; at least one of the two is required), QUILLION_OPENCODE_USERNAME and\n"
           "QUILLION_OPENCODE_PASSWORD (the engine's credentials), OPENCODE_ROUTER_HEALTH_PORT,\n"
           "QUILLION_SCHEDULER_RUNNER_COMMAND, QUILLION_SCHEDULER_DATA_DIR, QUILLION_SCHEDULER_OPENCODE_PATH,\n"
           "QUILLION_SERVER_DATA_DIR (like --data-dir).\n";
}

Result<ServerConfig> parse_server_config(const std::vector<std::string>& args, const EnvLookup& env) {
    // Unknown options and malformed flags fail here, before any value is looked at.
    TRY(auto flags, sidecar::parse_flags(args, flag_spec()));
    ServerConfig config;
    if (auto host = flags.get("--host")) {
        config.host = trim(*host);
        if (config.host.empty()) return make_error("invalid --host: empty");
    }
    // The second argument is passed by the code as true, and the usage text lists --port without
    // brackets.
    TRY(config.port, flags.port("--port", true));
    if (auto cors = flags.get("--cors")) {
        TRY(config.cors_origins, cors_origins(*cors));
    }
    if (auto approval = flags.get("--approval")) {
        if (*approval == "auto") {
            config.approval = Approval::Auto;
        } else if (*approval == "manual") {
            config.approval = Approval::Manual;
        } else {
            return make_error(fmt::format("invalid --approval: \"{}\" (expected auto or manual)", *approval));
        }
    }
    // Read from the raw arguments, because flags.get would return only the last --workspace.
    for (const auto& path : all_values(args, "--workspace")) {
        if (is_blank(path)) return make_error("invalid --workspace: empty path");
        config.workspaces.push_back(trim(path));
    }
    if (auto url = flags.get("--opencode-base-url")) {
        TRY(config.engine_base_url, http_base_url("--opencode-base-url", *url));
    }
    config.engine_directory = non_blank(flags.get("--opencode-directory"));

    config.client_token = non_blank(env("QUILLION_TOKEN"));
    config.host_token = non_blank(env("QUILLION_HOST_TOKEN"));
    // At least one of the two tokens is needed, or no request could ever be authenticated.
    if (!config.client_token && !config.host_token)
        return make_error("QUILLION_TOKEN or QUILLION_HOST_TOKEN must be set");
    // A short token can be guessed; the ones Lanterna makes are far longer.
    for (auto [name, token] :
         {std::pair{"QUILLION_TOKEN", &config.client_token}, std::pair{"QUILLION_HOST_TOKEN", &config.host_token}})
        if (*token && token->value().size() < kMinTokenLength)
            return make_error(fmt::format("{} must be at least {} characters long", name, kMinTokenLength));
    config.engine_username = non_blank(env("QUILLION_OPENCODE_USERNAME"));
    config.engine_password = non_blank(env("QUILLION_OPENCODE_PASSWORD"));
    if (auto port = non_blank(env("OPENCODE_ROUTER_HEALTH_PORT"))) {
        unsigned value = 0;
        // The whole string must parse: "8080x" fails the end check, and "0" or "70000" fail the
        // range check.
        auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (ec != std::errc() || end != port->data() + port->size() || value == 0 || value > 65535)
            return make_error(fmt::format("invalid OPENCODE_ROUTER_HEALTH_PORT: \"{}\" is not a port number", *port));
        config.router_health_port = static_cast<std::uint16_t>(value);
    }
    config.scheduler_runner_command = non_blank(env("QUILLION_SCHEDULER_RUNNER_COMMAND"));
    config.scheduler_data_dir = non_blank(env("QUILLION_SCHEDULER_DATA_DIR"));
    config.scheduler_engine_path = non_blank(env("QUILLION_SCHEDULER_OPENCODE_PATH"));

    // Precedence: --data-dir, then QUILLION_SERVER_DATA_DIR, then a "quillion-server" folder under
    // the app data folder.
    if (auto dir = non_blank(flags.get("--data-dir"))) {
        config.data_dir = *dir;
    } else if (auto from_env = non_blank(env("QUILLION_SERVER_DATA_DIR"))) {
        config.data_dir = *from_env;
    } else {
        auto base = app_data_dir();
        // Without any of the three sources, there is no place to keep data, so startup fails.
        if (!base) return make_error(base.error());
        config.data_dir = *base / "quillion-server";
    }
    return config;
}

}  // namespace lanterna::server_program
