#pragma once
// The orchestrator daemon Lanterna holds for the engine: spawn, health wait, captured output, restart after a
// crash, and stop. One mutex guards the state; it is never held across an HTTP request or a sleep.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "orchestrator/orchestrator_client.h"
#include "orchestrator/orchestrator_daemon.h"
#include "orchestrator/orchestrator_records.h"
#include "platform/process.h"
#include "supervision/restart_policy.h"

namespace lanterna {

// Given by the engine: when a daemon crash makes a restart due, it answers the engine start to run after the
// delay, or none when the engine has no project to restart. Called without the orchestrator mutex.
using EngineRestartSource = std::function<std::optional<std::function<void()>>()>;

struct OrchestratorEngineStart {
    std::string project_dir;
    std::string bin_path;
    std::uint16_t engine_port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool dev_mode = false;
    bool enable_exa = false;
    EngineRestartSource restart_source;
};

struct OrchestratorEngineStarted {
    std::string daemon_base_url;
    OrchestratorHealth health;
    // The health answer's `opencode` entry: the engine's port and process id.
    OrchestratorProcessState opencode;
};

struct OrchestratorCaptured {
    std::string data_dir;
    std::optional<std::string> last_stdout;
    std::optional<std::string> last_stderr;
};

class OrchestratorManager {
public:
    OrchestratorManager();
    ~OrchestratorManager();

    // Asks the daemon to shut down (or kills it), removes the auth file; never fails.
    void stop();

    // The engine's orchestrator runtime: stop, spawn, auth file, health wait. The messages are the start's errors
    // ("Failed to start orchestrator (waited {}ms): {}", "Orchestrator did not report OpenCode status", ...).
    Result<OrchestratorEngineStarted> start_for_engine(const OrchestratorEngineStart& request);

    // The recorded data directory, else the default.
    std::string resolve_data_dir();
    // Stores the child, clears the captured output and flags, starts the output reader.
    void record_spawn(SpawnedProcess spawned, const std::string& data_dir);
    // Data directory and a copy of the captured output, under the mutex.
    OrchestratorCaptured captured();
    // `orchestrator_status`: copies under the lock, HTTP without it.
    OrchestratorStatus status();
    // The daemon's base URL, or "orchestrator daemon is not running".
    Result<std::string> base_url();
    // The same with the daemon's secret from its token file.
    Result<OrchestratorEndpoint> endpoint();

    // Replaced by every `start_for_engine`.
    void set_restart_source(EngineRestartSource source);
    void set_tuning(RestartTuning tuning);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The three commands' bodies.
Result<Json> orchestrator_status_command(OrchestratorManager& manager);
Result<Json> orchestrator_workspace_activate(OrchestratorManager& manager, const std::string& workspace_path,
                                             const std::optional<std::string>& name);
Result<Json> orchestrator_instance_dispose(OrchestratorManager& manager, const std::string& workspace_path);

}  // namespace lanterna
