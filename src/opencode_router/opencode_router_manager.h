#pragma once
// The one `zudivodu-rozaza` router Lanterna runs: start with port-clash retries, captured output, restart
// after a crash, stop, and the program's version, status and settings runs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "supervision/restart_policy.h"

namespace lanterna {

struct OpenCodeRouterInfo {
    bool running = false;
    std::optional<std::string> version;
    std::optional<std::string> workspace_path;
    std::optional<std::string> opencode_url;
    std::optional<std::uint16_t> health_port;
    std::optional<std::int64_t> pid;
    std::optional<std::string> last_stdout;
    std::optional<std::string> last_stderr;
};

Json to_json(const OpenCodeRouterInfo& info);

struct OpenCodeRouterStart {
    std::string workspace_path;
    std::optional<std::string> opencode_url;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::uint16_t> health_port;
};

class OpenCodeRouterManager {
public:
    OpenCodeRouterManager();
    ~OpenCodeRouterManager();

    // Kills the child and forgets its settings; never fails.
    void stop();
    Result<OpenCodeRouterInfo> start(const OpenCodeRouterStart& request);
    // The information record under the lock (a child found exited is released).
    OpenCodeRouterInfo snapshot();
    std::optional<std::uint16_t> health_port();
    void remember_version(const std::string& version);

    void set_tuning(RestartTuning tuning);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The asynchronous commands' bodies.
Result<Json> opencode_router_info(OpenCodeRouterManager& manager);
Result<Json> opencode_router_status(OpenCodeRouterManager& manager);
Result<Json> opencode_router_config_set(const std::string& key, const std::string& value);

}  // namespace lanterna
