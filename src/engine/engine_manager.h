#pragma once
// The one `opencode` engine Lanterna runs at a time: its start in either runtime, its captured output,
// restarts after a crash, and stop. One mutex guards the state. Lock order: the engine mutex may be held while
// another manager's mutex is taken, never the reverse.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "engine/engine_info.h"
#include "platform/process.h"
#include "supervision/restart_policy.h"

namespace lanterna {

class OrchestratorManager;
class QuillionServerManager;
class OpenCodeRouterManager;

struct EngineStartRequest {
    std::string project_dir;  // as given; trimmed by the start
    bool prefer_sidecar = false;
    std::optional<std::string> opencode_bin_path;
    bool opencode_enable_exa = false;
    bool quillion_remote_access = false;
    EngineRuntime runtime = EngineRuntime::Orchestrator;
    std::optional<std::vector<std::string>> workspace_paths;
};

// The managers an engine start and stop reach; any may be absent (tests wire only what they need).
struct EngineDependants {
    OrchestratorManager* orchestrator = nullptr;
    QuillionServerManager* quillion = nullptr;
    OpenCodeRouterManager* router = nullptr;
};

// What other managers copy from the engine (the quillion server's restart).
struct EngineConnection {
    std::vector<std::string> workspace_paths;
    std::optional<std::string> project_dir;
    std::optional<std::string> base_url;
    std::optional<std::string> opencode_username;
    std::optional<std::string> opencode_password;
    std::optional<std::string> bin_path;
};

// Test and benchmark hooks; production leaves them alone. The time scale also shortens the early-exit window
// (1.0 = the real 2 s).
using EngineTuning = RestartTuning;

class EngineManager {
public:
    EngineManager();
    ~EngineManager();

    // Exit sequence and maintenance: the stop sequence under the engine mutex; never fails.
    void stop();

    // The four commands.
    Result<EngineInfo> start(const EngineStartRequest& request, const EngineDependants& dependants);
    EngineInfo stop_all(const EngineDependants& dependants);
    Result<EngineInfo> restart(bool opencode_enable_exa, bool quillion_remote_access,
                               const EngineDependants& dependants);
    EngineInfo info(OrchestratorManager* orchestrator);

    // The parameters of a restart (none without a project directory). Takes the engine mutex: call it without
    // holding another manager's mutex.
    std::optional<EngineStartRequest> restart_parameters();
    // Runs an engine start after a crash elsewhere (the orchestrator's reader), keeping the restart count.
    void run_scheduled_start(const EngineStartRequest& request);

    EngineConnection connection();

    void set_tuning(EngineTuning tuning);

    // Restart actions hold the implementation weakly: a manager that goes away drops its pending restarts.
    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace lanterna
