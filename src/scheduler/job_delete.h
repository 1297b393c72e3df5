#pragma once
// Finds one job by a loose name match, unloads and removes its launch agents and deletes its file(s).
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "scheduler/launch_agents.h"
#include "scheduler/scheduled_job.h"

namespace lanterna {

Result<Json> scheduler_list_jobs(const std::optional<std::string>& scope_root);

Result<Json> scheduler_delete_job(const std::string& name, const std::optional<std::string>& scope_root,
                                  const LaunchAgentControl& agents);

// The deletion steps for a job already found (its `file` set): launch agents and timer units, its file, stray
// copies. Answers the job as read.
Result<Json> delete_scheduled_job(const ScheduledJob& job, const LaunchAgentControl& agents);

}  // namespace lanterna
