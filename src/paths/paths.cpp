/*
 * Resolves the locations and environment that Lanterna and its child processes use: home and app
 * directories, helper-program directories, an extended PATH, filtered runtime options, a free
 * loopback port, and the engine's data, config and cache locations. The functions read the
 * environment and the filesystem at each call and keep no state of their own. Directory lists are
 * de-duplicated through same_dir so that a trailing slash does not produce a repeat. Dev mode
 * gives the engine a private home and XDG tree under the app data directory, creating it first.
 */
#include "paths/paths.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/env.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/app_dirs.h"

namespace lanterna {

std::optional<fs::path> home_dir() {
    // HOME is tried before USERPROFILE, and a blank value counts as unset.
    for (const char* name : {"HOME", "USERPROFILE"}) {
        auto value = env_var(name);
        if (value && !is_blank(*value)) return fs::path(*value);
    }
    return std::nullopt;
}

bool dev_mode() {
    auto value = env_var("QUILLION_DEV_MODE");
    if (!value) return false;
    auto v = to_lower_ascii(trim(*value));
    // The value is trimmed and lower-cased first, so " TRUE " counts as on, while "2" or an empty
    // value counts as off.
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

namespace {

// Adds which app directory failed to the platform's error text; a success passes through
// unchanged.
Result<fs::path> wrap(Result<fs::path> r, const char* what) {
    if (!r.ok()) return make_error(std::string("Failed to resolve app ") + what + " dir: " + r.error());
    return r;
}

// Equal as text, or component by component (so "a/b/" and "a/b" are one folder).
bool same_dir(const fs::path& a, const fs::path& b) {
    // Example: "a/./b" and "a/b" match after lexically_normal. "a/b/" normalises to "a/b/", not
    // "a/b", which is why the comparisons with an appended "/" are needed.
    if (a.native() == b.native()) return true;
    return a.lexically_normal() == b.lexically_normal() ||
           a.lexically_normal().native() + "/" == b.lexically_normal().native() ||
           b.lexically_normal().native() + "/" == a.lexically_normal().native();
}

// A linear scan that keeps the first spelling of each directory and the original order.
void push_unique(std::vector<fs::path>& list, const fs::path& p) {
    for (const auto& kept : list)
        if (same_dir(kept, p)) return;
    list.push_back(p);
}

}  // namespace

Result<fs::path> app_data_dir() { return wrap(platform::app_data_dir(), "data"); }
Result<fs::path> app_config_dir() { return wrap(platform::app_config_dir(), "config"); }
Result<fs::path> app_local_data_dir() { return wrap(platform::app_local_data_dir(), "local data"); }
Result<fs::path> app_cache_dir() { return wrap(platform::app_cache_dir(), "cache"); }

Result<AppDirs> app_dirs() {
    TRY(auto data, app_data_dir());
    TRY(auto config, app_config_dir());
    TRY(auto local, app_local_data_dir());
    TRY(auto cache, app_cache_dir());
    return AppDirs{data, config, local, cache};
}

std::optional<fs::path> resource_dir() { return platform::resource_dir(); }

std::optional<fs::path> exe_dir() {
    auto exe = platform::executable_path();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path();
}

std::vector<fs::path> sidecar_dirs(const std::optional<fs::path>& resource, const std::optional<fs::path>& exe) {
    // Search order: the executable's directory, then resource/sidecars, then the resource
    // directory, then the build tree. Only existing directories are kept.
    std::vector<fs::path> candidates;
    if (exe) candidates.push_back(*exe);
    if (resource) {
        candidates.push_back(*resource / "sidecars");
        candidates.push_back(*resource);
    }
    // The development tree builds the helper programs here.
    candidates.push_back(fs::path("build") / "sidecars");
    std::vector<fs::path> kept;
    for (const auto& c : candidates)
        if (is_dir(c)) push_unique(kept, c);
    return kept;
}

std::vector<fs::path> sidecar_dirs() { return sidecar_dirs(resource_dir(), exe_dir()); }

// The result lists the sidecar directories first, then the well-known tool directories, then the
// inherited PATH. An exact repeat of an earlier entry is dropped.
std::optional<std::string> enriched_path(const std::vector<fs::path>& sidecars) {
    std::vector<std::string> list;
    auto add = [&](const std::string& entry) {
        if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
    };
    for (const auto& dir : sidecars)
        if (is_dir(dir)) add(dir.string());

    std::vector<fs::path> candidates = {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin"};
    if (auto home = home_dir()) {
        candidates.push_back(*home / ".nvm/current/bin");
        std::vector<fs::path> versions;
        std::error_code ec;
        // Any iteration error ends the scan quietly, and the versions found so far are kept.
        for (fs::directory_iterator it(*home / ".nvm" / "versions" / "node", ec), end; !ec && it != end;
             it.increment(ec))
            if (is_dir(it->path())) versions.push_back(it->path());
        // Sorts by name in descending string order, not by version. Example: "v9.0.0" sorts before
        // "v18.0.0" because '9' is greater than '1'.
        std::sort(versions.begin(), versions.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename().string() > b.filename().string(); });
        for (const auto& v : versions) candidates.push_back(v / "bin");
        for (const char* rel :
             {".fnm/current/bin", ".volta/bin", "Library/pnpm", ".bun/bin", ".cargo/bin", ".pyenv/shims", ".local/bin"})
            candidates.push_back(*home / rel);
    }
    for (const auto& c : candidates)
        if (is_dir(c)) add(c.string());

    if (auto path = env_var("PATH")) {
        std::size_t start = 0;
        // Using <= also processes the text after a final colon. Example: "a::b:" yields "a" and
        // "b", with the empty pieces skipped.
        while (start <= path->size()) {
            auto end = path->find(':', start);
            if (end == std::string::npos) end = path->size();
            auto entry = path->substr(start, end - start);
            if (!entry.empty()) add(entry);
            start = end + 1;
        }
    }
    if (list.empty()) return std::nullopt;
    std::string joined;
    for (const auto& entry : list) {
        // An entry that contains ':' cannot be joined, so the whole result becomes none.
        if (entry.find(':') != std::string::npos) return std::nullopt;
        if (!joined.empty()) joined += ':';
        joined += entry;
    }
    return joined;
}

// For --dns-result-order, only the values verbatim and ipv4first survive, in both the
// separate-token and "=" forms. Returns none when nothing was dropped, so the caller leaves the
// variable untouched. Otherwise the tokens are rejoined with single spaces. Example:
// "--max-old-space-size=4096 --dns-result-order ipv6first" becomes "--max-old-space-size=4096".
std::optional<std::string> filter_dns_result_order(const std::string& value) {
    auto accepted = [](const std::string& v) {
        auto t = to_lower_ascii(trim(v));
        return t == "verbatim" || t == "ipv4first";
    };
    auto tokens = split_whitespace(value);
    std::vector<std::string> kept;
    bool dropped = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        if (t == "--dns-result-order") {
            if (i + 1 < tokens.size() && accepted(tokens[i + 1])) {
                kept.push_back(t);
                kept.push_back(tokens[++i]);
            } else {
                dropped = true;
                // The next token is skipped whatever it is. Example: in "--dns-result-order
                // --inspect", --inspect is dropped as well.
                ++i;  // the value goes with it (or there is none)
            }
            continue;
        }
        static const std::string prefix = "--dns-result-order=";
        if (t.starts_with(prefix)) {
            if (accepted(t.substr(prefix.size())))
                kept.push_back(t);
            else
                dropped = true;
            continue;
        }
        kept.push_back(t);
    }
    if (!dropped) return std::nullopt;
    std::string joined;
    for (const auto& t : kept) joined += (joined.empty() ? "" : " ") + t;
    return joined;
}

std::vector<EnvAssignment> child_env_adjustments() {
    // The Bun variable is always set; BUN_OPTIONS and NODE_OPTIONS are overridden only when
    // filtering changed them.
    std::vector<EnvAssignment> out = {{"BUN_CONFIG_DNS_RESULT_ORDER", "verbatim"}};
    for (const char* name : {"BUN_OPTIONS", "NODE_OPTIONS"}) {
        auto value = env_var(name);
        if (!value) continue;
        if (auto filtered = filter_dns_result_order(*value)) out.emplace_back(name, *filtered);
    }
    return out;
}

Result<std::uint16_t> free_port() {
    // Binding port 0 on loopback lets the kernel pick a port, which getsockname then reads back.
    // The socket is closed before returning.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return make_error(errno_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // errno is saved first, because close may overwrite it.
        int err = errno;
        ::close(fd);
        return make_error(errno_text(err));
    }
    ::close(fd);
    return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

std::vector<fs::path> engine_data_bases() {
    auto home = home_dir();
    if (!home) return {};
    // The order matters to engine_user_file_env, where the first base holding the engine's file
    // wins.
    return {*home / ".local" / "share", *home / ".config", *home / "Library/Application Support"};
}

std::vector<fs::path> engine_config_bases() {
    auto home = home_dir();
    if (!home) return {};
    return {*home / ".config", *home / "Library/Application Support"};
}

std::vector<fs::path> engine_cache_dirs() {
    std::vector<fs::path> out;
    if (auto xdg = env_var("XDG_CACHE_HOME"); xdg && !is_blank(*xdg))
        push_unique(out, fs::path(trim(*xdg)) / "opencode");
    if (auto home = home_dir()) {
        push_unique(out, *home / ".cache" / "opencode");
        push_unique(out, *home / "Library" / "Caches" / "opencode");
    }
    return out;
}

std::vector<EnvAssignment> engine_user_file_env() {
    std::vector<EnvAssignment> out;
    // Applies only when XDG_DATA_HOME is unset; a variable that is set but empty still counts as
    // set.
    if (!env_var("XDG_DATA_HOME")) {
        for (const auto& base : engine_data_bases())
            if (is_file(base / "opencode" / "auth.json")) {
                out.emplace_back("XDG_DATA_HOME", base.string());
                break;
            }
    }
    if (!env_var("XDG_CONFIG_HOME")) {
        auto bases = engine_config_bases();
        std::optional<fs::path> found;
        // opencode.jsonc is searched across every base before opencode.json. Example: json in
        // ~/.config and jsonc under Library/Application Support selects the Library base.
        for (const auto& base : bases)
            if (!found && is_file(base / "opencode" / "opencode.jsonc")) found = base;
        for (const auto& base : bases)
            if (!found && is_file(base / "opencode" / "opencode.json")) found = base;
        if (found) out.emplace_back("XDG_CONFIG_HOME", found->string());
    }
    return out;
}

Result<DevDataDirs> dev_data_dirs() {
    TRY(auto data, app_data_dir());
    // Every directory in the tree sits under <app data>/quillion-dev-data.
    auto root = data / "quillion-dev-data";
    auto xdg = root / "xdg";
    return DevDataDirs{
        root, root / "home", xdg / "config", xdg / "data", xdg / "cache", xdg / "state", xdg / "config" / "opencode"};
}

Result<std::vector<EnvAssignment>> dev_mode_engine_env() {
    TRY(auto d, dev_data_dirs());
    // The xdg directory itself is included; create_directories succeeds when a directory already
    // exists, and the first failure ends the setup with an error.
    for (const auto& dir : {d.root, d.home, d.xdg_config.parent_path(), d.xdg_config, d.xdg_data, d.xdg_cache,
                            d.xdg_state, d.xdg_config_opencode}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return make_error("Failed to create " + dir.string() + ": " + ec.message());
    }
    // HOME is redirected as well, so the engine sees the dev tree as its home directory.
    return std::vector<EnvAssignment>{
        {"QUILLION_DEV_MODE", "1"},
        {"OPENCODE_TEST_HOME", d.home.string()},
        {"HOME", d.home.string()},
        {"XDG_CONFIG_HOME", d.xdg_config.string()},
        {"XDG_DATA_HOME", d.xdg_data.string()},
        {"XDG_CACHE_HOME", d.xdg_cache.string()},
        {"XDG_STATE_HOME", d.xdg_state.string()},
        {"OPENCODE_CONFIG_DIR", d.xdg_config_opencode.string()},
    };
}

}  // namespace lanterna
