#pragma once
// Runs of a workspace's jobs started through this server: the runner runs detached from the request, one row per
// run in `scheduler_runs`, and the runner's output appended to the job's log under the server's data folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "quillion-server/scheduler_jobs.h"

namespace lanterna::server_program {

struct ServerState;

// <QUILLION_SCHEDULER_DATA_DIR, else the data folder>/scheduler-logs/<workspace id>/<slug>.log
std::filesystem::path job_log_path(const ServerConfig& config, const std::string& workspace_id,
                                   const std::string& slug);

// Starts `<runner> job run --job-file F --source manual` and answers its run id at once. 409 `job_running` while
// the job's previous run goes on; 503 `runner_unavailable` when the runner cannot start (recorded as an error).
JobChecked<std::string> start_job_run(ServerState& state, const std::string& workspace_id, const ScheduledJob& job);

// Whether a run of this job is going on (in this server or another one sharing the database).
bool job_run_active(ServerState& state, const std::string& workspace_id, const std::string& slug);

// Takes in the runs the job's timer made (the runner's `runs/<slug>.jsonl` records with source "schedule"), once
// each, so the history shows them beside the runs started here.
void import_timer_runs(ServerState& state, const std::string& workspace_id, const ScheduledJob& job);

// {runs, total, offset, limit, hasMore, nextOffset}, newest first.
Result<Json> list_job_runs(ServerState& state, const std::string& workspace_id, const std::string& slug,
                           std::int64_t limit, std::int64_t offset);

// The workspace's newest run of any job, or null; and how many run now.
Result<Json> latest_workspace_run(ServerState& state, const std::string& workspace_id);
Result<std::int64_t> running_workspace_runs(ServerState& state, const std::string& workspace_id);

// {job, lines, path}: the last `lines` lines of the job's log here, else of the runner's newest log beside the
// job file; `lines` empty and `path` null when neither exists.
Json job_log_record(ServerState& state, const std::string& workspace_id, const ScheduledJob& job, std::size_t lines);

}  // namespace lanterna::server_program
