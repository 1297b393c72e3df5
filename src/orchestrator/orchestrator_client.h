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

Result<OrchestratorHealth> orchestrator_health(const std::string& base_url);
// "Orchestrator reported unhealthy", "Timed out waiting for orchestrator", or the last transport error. An answer
// with `ok` false and an `error` ends the wait at once with that text: the daemon has given up on its engine.
Result<OrchestratorHealth> wait_for_orchestrator_health(const std::string& base_url, std::uint64_t timeout_ms);
Result<OrchestratorWorkspaceList> orchestrator_list_workspaces(const std::string& base_url);
// POST /workspaces with `path` and (when `with_name`) `name`.
Result<OrchestratorWorkspace> orchestrator_add_workspace(const std::string& base_url, const std::string& path,
                                                         bool with_name, const std::optional<std::string>& name);
Status orchestrator_activate_workspace(const std::string& base_url, const std::string& id);
void orchestrator_warm_workspace_path(const std::string& base_url, const std::string& id);
Result<bool> orchestrator_dispose_instance(const std::string& base_url, const std::string& id);
// Any answer counts; 1.5 s overall.
Status orchestrator_request_shutdown(const std::string& base_url);

// Status from the state file, refreshed from the daemon when it names one.
OrchestratorStatus orchestrator_status(const std::string& data_dir, const std::optional<std::string>& last_error);

}  // namespace lanterna
