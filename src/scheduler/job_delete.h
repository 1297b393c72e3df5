#pragma once
// Finds one job by a loose name match, unloads and removes its launch agents and deletes its file(s).
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "scheduler/launch_agents.h"

namespace lanterna {

Result<Json> scheduler_list_jobs(const std::optional<std::string>& scope_root);

Result<Json> scheduler_delete_job(const std::string& name, const std::optional<std::string>& scope_root,
                                  const LaunchAgentControl& agents);

}  // namespace lanterna
