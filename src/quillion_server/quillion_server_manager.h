#pragma once
// The one `quillion-server` Lanterna runs: per-workspace port and tokens, start with health wait and owner
// token, captured output, restart after a crash, and stop. One mutex guards the state; `start` holds it
// throughout (health wait and owner-token request included, each with an overall time-out).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "orchestrator/restart_policy.h"

namespace lanterna {

class EngineManager;
class OpenCodeRouterManager;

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

// Runner command (the orchestrator program in the first sidecar folder holding it), the orchestrator data
// directory, and the engine path when not blank.
void fill_scheduler_settings(QuillionServerStartOptions& options, const std::optional<std::string>& engine_bin);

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
    // Workspace paths and engine connection from the engine manager (else the local workspaces of the state
    // file), remote access from the argument or the current setting, health port from the router.
    Result<QuillionServerInfo> restart(std::optional<bool> remote_access, EngineManager* engine,
                                       OpenCodeRouterManager* router);
    QuillionServerInfo info();

    void set_tuning(RestartTuning tuning);

    struct Impl;

private:
    static Result<QuillionServerInfo> restart_with(const std::shared_ptr<Impl>& impl, bool remote_access,
                                                   EngineManager* engine, OpenCodeRouterManager* router);
    std::shared_ptr<Impl> impl_;
};

}  // namespace lanterna
