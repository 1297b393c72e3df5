/*
 * Turns the command-line words into the serve and revoke settings, checking each value as it is
 * read and filling defaults for what is left out. parse_serve_config pulls every --allow-origin
 * out of the words itself and normalises each one through parse_origin, then hands the rest to the
 * shared flag reader. The admin folder defaults to a folder inside the data folder, so the data
 * folder is settled first. origin_matches is the check later made against these patterns, where a
 * trailing ":*" stands for any port of one host.
 */
#include "lanterna-accounts/config.h"

#include <fmt/format.h>

#include <charconv>

#include "common/cli.h"
#include "core/text.h"
#include "paths/paths.h"

namespace lanterna::accounts_program {
namespace {

// The default is a lanterna-accounts folder inside the platform's app data folder; an error from
// app_data_dir is passed back unchanged.
Result<std::filesystem::path> default_data_dir() {
    TRY(auto base, app_data_dir());
    return base / "lanterna-accounts";
}

// A given --data-dir is made absolute against the current directory, and a blank one is refused
// rather than read as the current directory. Without the flag the default folder is used, and if
// it cannot be found the error tells the user to give --data-dir.
Result<std::filesystem::path> data_dir_option(const sidecar::ParsedFlags& flags) {
    if (auto dir = flags.get("--data-dir")) {
        if (is_blank(*dir)) return make_error("--data-dir must not be empty");
        return std::filesystem::absolute(*dir);
    }
    auto dir = default_data_dir();
    if (!dir) return make_error("cannot find the app data folder (" + dir.error() + "); give --data-dir");
    return *dir;
}

}  // namespace

std::vector<std::string> default_allow_origins() {
    return {"lanterna-app://app", "http://127.0.0.1:*", "http://localhost:*"};
}

std::string usage() {
    return fmt::format(
        "usage: {0} [--host 127.0.0.1] [--port {1}] [--data-dir DIR] [--public-origin URL] [--admin-dir DIR]\n"
        "                         [--allow-origin ORIGIN ...]\n"
        "       {0} revoke (--all | --user ID) [--data-dir DIR]\n"
        "       {0} --version | --help\n"
        "\n"
        "The local account service: sign-in for Lanterna and the admin files (skills, MCP presets, schedule\n"
        "templates). --port 0 picks any free port. --allow-origin may be repeated (\"http://host:*\" allows any port);\n"
        "by default the app's own pages are allowed.\n",
        kProgram, kDefaultPort);
}

Result<std::string> parse_origin(const std::string& text, const std::string& setting) {
    std::string value = trim(text);
    while (!value.empty() && value.back() == '/') value.pop_back();
    auto scheme_end = value.find("://");
    if (scheme_end == std::string::npos)
        return make_error(setting + " must be an origin such as https://accounts.example.com");
    std::string scheme = to_lower_ascii(value.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return make_error(setting + " must use http or https");
    std::string authority = value.substr(scheme_end + 3);
    if (authority.empty()) return make_error(setting + " has no host");
    if (authority.find_first_of("/?#@ ") != std::string::npos)
        return make_error(setting + " must be an origin only, without path, query, or hash");
    return scheme + "://" + authority;
}

bool origin_matches(const std::vector<std::string>& patterns, const std::string& origin) {
    for (const auto& pattern : patterns) {
        if (pattern == origin) return true;
        if (ends_with(pattern, ":*")) {
            std::string head = pattern.substr(0, pattern.size() - 1);  // keeps the colon
            if (starts_with(origin, head) && origin.size() > head.size() &&
                origin.find_first_not_of("0123456789", head.size()) == std::string::npos)
                return true;
        }
    }
    return false;
}

Result<AccountsConfig> parse_serve_config(const std::vector<std::string>& args) {
    sidecar::FlagSpec spec;
    spec.options = {"--host",      "--port",         "--data-dir",        "--public-origin",
                    "--admin-dir", "--allow-origin", "--exit-with-parent"};
    // --allow-origin repeats, which the shared reader keeps only once: collect those first.
    std::vector<std::string> rest;
    AccountsConfig config;
    bool origins_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        std::optional<std::string> value;
        if (arg == "--allow-origin") {
            // A following word that starts with "--" is taken to be the next flag, so it is
            // refused as a value rather than swallowed.
            if (i + 1 >= args.size() || starts_with(args[i + 1], "--"))
                return make_error("--allow-origin needs a value");
            value = args[++i];
        } else if (starts_with(arg, "--allow-origin=")) {
            value = arg.substr(std::string("--allow-origin=").size());
        } else {
            rest.push_back(arg);
            continue;
        }
        // Once any --allow-origin is seen, the defaults are not added, so the given patterns are
        // the whole list.
        origins_given = true;
        std::string pattern = trim(*value);
        // The app's own scheme is kept as given, since parse_origin accepts only http and https.
        if (pattern == "lanterna-app://app") {
            config.allow_origins.push_back(pattern);
            continue;
        }
        bool any_port = ends_with(pattern, ":*");
        TRY(auto origin, parse_origin(any_port ? pattern.substr(0, pattern.size() - 2) : pattern, "--allow-origin"));
        config.allow_origins.push_back(any_port ? origin + ":*" : origin);
    }
    TRY(auto flags, sidecar::parse_flags(rest, spec));
    if (!origins_given) config.allow_origins = default_allow_origins();
    if (auto host = flags.get("--host")) {
        if (is_blank(*host)) return make_error("--host must not be empty");
        config.host = trim(*host);
    }
    if (flags.get("--port")) {
        TRY(auto port, flags.port("--port", true));
        config.port = port;
    }
    TRY(auto data_dir, data_dir_option(flags));
    config.data_dir = data_dir;
    if (auto admin = flags.get("--admin-dir")) {
        if (is_blank(*admin)) return make_error("--admin-dir must not be empty");
        config.admin_dir = std::filesystem::absolute(*admin);
    } else {
        // Without --admin-dir, the admin files live in an admin folder inside the data folder
        // chosen above.
        config.admin_dir = config.data_dir / "admin";
    }
    if (auto origin = flags.get("--public-origin")) {
        TRY(auto parsed, parse_origin(*origin, "--public-origin"));
        config.public_origin = parsed;
    }
    if (auto parent = flags.get("--exit-with-parent")) {
        std::string text = trim(*parent);
        int pid = 0;
        // from_chars must consume the whole trimmed text and give a positive id. "12x", "", "0"
        // and "-5" are all refused, and so is a number too large for int.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || pid <= 0)
            return make_error("--exit-with-parent needs a process id, not \"" + *parent + "\"");
        config.exit_with_parent = pid;
    }
    return config;
}

Result<RevokeRequest> parse_revoke(const std::vector<std::string>& args) {
    sidecar::FlagSpec spec;
    spec.options = {"--user", "--data-dir"};
    spec.switches = {"--all"};
    TRY(auto flags, sidecar::parse_flags(args, spec));
    RevokeRequest request;
    request.all = flags.has("--all");
    request.user_id = flags.get("--user");
    // Comparing the two answers refuses both --all with --user and neither of them: true equals
    // true, and false equals false.
    if (request.all == request.user_id.has_value()) return make_error("revoke needs exactly one of --all or --user ID");
    if (request.user_id && is_blank(*request.user_id)) return make_error("--user must not be empty");
    TRY(auto dir, data_dir_option(flags));
    request.data_dir = dir;
    return request;
}

}  // namespace lanterna::accounts_program
