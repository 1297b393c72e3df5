#pragma once
// HTTP calls to the orchestrator daemon. Every call has a connect and an overall time-out.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "orchestrator/orchestrator_records.h"

namespace lanterna {

// Overall limit of the daemon calls that have none of their own, so a daemon that accepts and never answers
// cannot stall the caller.
inline constexpr std::chrono::milliseconds kOrchestratorCallTimeout{15000};

// Where a daemon listens and the secret its API asks for (empty: none is sent).
struct OrchestratorEndpoint {
    std::string base_url;
    std::string token;
};

Result<OrchestratorHealth> orchestrator_health(const OrchestratorEndpoint& daemon);
// "Orchestrator reported unhealthy", "Timed out waiting for orchestrator", or the last transport error. An answer
// with `ok` false and an `error` ends the wait at once with that text: the daemon has given up on its engine.
Result<OrchestratorHealth> wait_for_orchestrator_health(const OrchestratorEndpoint& daemon, std::uint64_t timeout_ms);
Result<OrchestratorWorkspaceList> orchestrator_list_workspaces(const OrchestratorEndpoint& daemon);
// POST /workspaces with `path` and (when `with_name`) `name`.
Result<OrchestratorWorkspace> orchestrator_add_workspace(const OrchestratorEndpoint& daemon, const std::string& path,
                                                         bool with_name, const std::optional<std::string>& name);
Status orchestrator_activate_workspace(const OrchestratorEndpoint& daemon, const std::string& id);
void orchestrator_warm_workspace_path(const OrchestratorEndpoint& daemon, const std::string& id);
Result<bool> orchestrator_dispose_instance(const OrchestratorEndpoint& daemon, const std::string& id);
// Any answer counts; 1.5 s overall.
Status orchestrator_request_shutdown(const OrchestratorEndpoint& daemon);

// The daemon the state file in `data_dir` names, with the secret from its token file; none without a daemon.
std::optional<OrchestratorEndpoint> recorded_orchestrator_endpoint(const std::string& data_dir);

// Status from the state file, refreshed from the daemon when it names one.
OrchestratorStatus orchestrator_status(const std::string& data_dir, const std::optional<std::string>& last_error);

}  // namespace lanterna
