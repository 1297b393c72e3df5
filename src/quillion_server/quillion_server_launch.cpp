/*
 * Builds the server's command line, its environment changes and the URLs it can be reached at from
 * the start options, without doing any I/O; the manager puts these into its spawn options and
 * stored state. Blank optional values are dropped rather than passed as empty flags or variables.
 */
#include "quillion_server/quillion_server_launch.h"

#include <fmt/format.h>

#include "core/text.h"
#include "paths/paths.h"

namespace lanterna {

std::vector<std::string> quillion_server_args(const std::string& host, std::uint16_t port,
                                              const QuillionServerStartOptions& o) {
    // The fixed flags come first. Each non-blank workspace path then adds its own "--workspace"
    // pair, so three paths give three pairs.
    std::vector<std::string> args = {"--host", host, "--port",     std::to_string(port),
                                     "--cors", "*",  "--approval", "auto"};
    for (const auto& path : o.workspace_paths) {
        if (is_blank(path)) continue;
        args.emplace_back("--workspace");
        args.push_back(path);
    }
    if (o.opencode_base_url && !is_blank(*o.opencode_base_url)) {
        args.emplace_back("--opencode-base-url");
        args.push_back(*o.opencode_base_url);
    }
    // Only the first path sets the directory. If it is blank, no directory flag is added, even
    // when later paths are not blank.
    if (!o.workspace_paths.empty() && !is_blank(o.workspace_paths.front())) {
        args.emplace_back("--opencode-directory");
        args.push_back(o.workspace_paths.front());
    }
    return args;
}

std::vector<EnvChange> quillion_server_env(const QuillionServerStartOptions& o, const std::string& client_token,
                                           const std::string& host_token) {
    std::vector<EnvChange> env = {{"QUILLION_TOKEN", client_token}, {"QUILLION_HOST_TOKEN", host_token}};
    if (o.router_health_port) env.push_back({"OPENCODE_ROUTER_HEALTH_PORT", std::to_string(*o.router_health_port)});
    auto add = [&](const char* name, const std::optional<std::string>& value) {
        if (value && !is_blank(*value)) env.push_back({name, *value});
    };
    add("QUILLION_OPENCODE_USERNAME", o.opencode_username);
    add("QUILLION_OPENCODE_PASSWORD", o.opencode_password);
    add("QUILLION_SCHEDULER_RUNNER_COMMAND", o.scheduler_runner_command);
    add("QUILLION_SCHEDULER_DATA_DIR", o.scheduler_data_dir);
    add("QUILLION_SCHEDULER_OPENCODE_PATH", o.scheduler_opencode_path);
    // These adjustments are appended after the server's own entries.
    for (auto& [name, value] : child_env_adjustments()) env.push_back({name, value});
    return env;
}

RemoteUrls remote_urls(const std::optional<std::string>& host_name, const std::optional<std::string>& lan_address,
                       std::uint16_t port) {
    RemoteUrls urls;
    if (host_name) {
        std::string name = trim(*host_name);
        if (ends_with(name, ".local")) name.erase(name.size() - 6);
        if (!name.empty()) urls.mdns_url = fmt::format("http://{}.local:{}", name, port);
    }
    if (lan_address) urls.lan_url = fmt::format("http://{}:{}", *lan_address, port);
    // The LAN URL wins when both exist; with neither, connect_url stays empty.
    urls.connect_url = urls.lan_url ? urls.lan_url : urls.mdns_url;
    return urls;
}

}  // namespace lanterna
