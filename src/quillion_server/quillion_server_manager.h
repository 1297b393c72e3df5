#pragma once
// The one `quillion-server` Lanterna runs: per-workspace port and tokens, start with health wait and owner
// token, captured output, restart after a crash, and stop. One mutex guards the state; `start` holds it
// throughout (health wait and owner-token request included, each with an overall time-out).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "supervision/restart_policy.h"

namespace lanterna {

struct QuillionServerStartOptions {
    std::vector<std::string> workspace_paths;
    std::optional<std::string> opencode_base_url;
    std::optional<std::string> opencode_username;
    std::optional<std::string> opencode_password;
    std::optional<std::uint16_t> router_health_port;
    bool remote_access = false;
    std::optional<std::string> scheduler_runner_command;
    std::optional<std::string> scheduler_data_dir;
    std::optional<std::string> scheduler_opencode_path;
};

// What a restart takes from the server's peers: the engine's workspace paths, URL, credentials and scheduler
// settings, and the router's health port (remote access is the restart's own). The app wires it; each peer is
// read under its own lock, one after another, and never under the server's.
using QuillionServerRestartSource = std::function<QuillionServerStartOptions()>;

struct QuillionServerInfo {
    bool running = false;
    bool remote_access_enabled = false;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> base_url;
    std::optional<std::string> connect_url;
    std::optional<std::string> mdns_url;
    std::optional<std::string> lan_url;
    std::optional<std::string> client_token;
    std::optional<std::string> owner_token;
    std::optional<std::string> host_token;
    std::optional<std::int64_t> pid;
    std::optional<std::string> last_stdout;
    std::optional<std::string> last_stderr;
};

Json to_json(const QuillionServerInfo& info);

class QuillionServerManager {
public:
    QuillionServerManager();
    ~QuillionServerManager();

    // Kills the child and forgets ports, tokens and output; never fails.
    void stop();
    Result<QuillionServerInfo> start(const QuillionServerStartOptions& options);
    // Workspace paths, engine connection and health port from the restart source (without engine paths, the
    // local workspaces of the state file), remote access from the argument or the current setting. Once called,
    // restarts after a crash go the same way; before, they repeat the last start.
    Result<QuillionServerInfo> restart(std::optional<bool> remote_access);
    QuillionServerInfo info();

    void set_restart_source(QuillionServerRestartSource source);
    void set_tuning(RestartTuning tuning);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace lanterna
