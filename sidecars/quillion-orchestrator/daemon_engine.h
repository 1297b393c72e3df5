#pragma once
// The one engine the daemon runs: spawned in a process group of its own, watched until it answers its health,
// restarted after a crash with the shared restart policy, and given up on, with the reason kept, when it cannot
// start at all (missing binary, or exiting before it ever answers, several times in a row).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/engine.h"
#include "engine/engine_launch.h"
#include "orchestrator/orchestrator_records.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "supervision/restart_policy.h"

namespace lanterna::orchestrator_program {

struct EngineSettings {
    EngineServe launch;
    // Spawns in a row that end before the engine answers its health; after that many the engine has failed.
    int max_unhealthy_exits = 3;
    // An engine alive but silent this long has failed too.
    std::chrono::milliseconds health_timeout = std::chrono::seconds(150);
    RestartTuning tuning;
};

enum class EnginePhase { Starting, Running, Restarting, Failed, Stopped };
const char* phase_name(EnginePhase phase);

struct EngineView {
    EnginePhase phase = EnginePhase::Starting;
    // Set while Running: what /health reports as `opencode`.
    std::optional<OrchestratorProcessState> opencode;
    std::optional<std::string> version;
    // Why the engine failed for good.
    std::optional<std::string> error;
    // The current child, for the state file.
    std::optional<platform::ProcessIdentity> identity;
    std::uint32_t restarts = 0;
};

class DaemonEngine {
public:
    // `on_change` runs (without any lock of ours) whenever the view changed.
    DaemonEngine(EngineSettings settings, std::function<void()> on_change);
    ~DaemonEngine();
    DaemonEngine(const DaemonEngine&) = delete;
    DaemonEngine& operator=(const DaemonEngine&) = delete;

    void start();
    EngineView view();
    sidecar::EngineEndpoint endpoint() const;
    // Ends the engine's whole process group and waits up to `limit` for it to be gone; no restart follows.
    void stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Ends a process group (SIGTERM, then SIGKILL after `grace`) and waits up to `limit` for it to be empty.
// True when the group is gone.
bool end_process_group(int group, std::chrono::milliseconds grace, std::chrono::milliseconds limit);

}  // namespace lanterna::orchestrator_program
