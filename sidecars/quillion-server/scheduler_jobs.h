#pragma once
// A workspace's scheduled jobs as this server keeps them: one job file per job in the workspace's own scheduler
// scope, checked and written here, and timetabled (or run) by the runner program.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "quillion-server/config.h"
#include "quillion-server/workspaces.h"
#include "scheduler/scheduled_job.h"

namespace lanterna::server_program {

// A refused call: its status, code and message.
struct JobRefusal {
    int status = 400;
    std::string code = "invalid_request";
    std::string message;
};

template <typename T>
using JobChecked = std::variant<T, JobRefusal>;

// The scheduler scope a workspace's jobs live in: the workspace id, stable for a folder.
std::string scheduler_scope_id(const ServedWorkspace& workspace);
// <scopes root>/<scope id>/jobs
Result<std::filesystem::path> scheduler_jobs_dir(const ServedWorkspace& workspace);

// The jobs whose workdir is this workspace's folder, sorted by name.
Result<std::vector<ScheduledJob>> workspace_jobs(const ServedWorkspace& workspace);
// By slug, then by slug form, then by name (case-insensitive); never a looser match, since the caller acts on it.
const ScheduledJob* find_workspace_job(const std::vector<ScheduledJob>& jobs, std::string_view key);

// The 17 keys, plus `description` when the file carries one.
Json job_answer(const ScheduledJob& job);

// "2026-12-13T09:00:00.000Z"
std::string job_time_text(std::int64_t unix_ms);

// A new job file's object from a create body: the 17 keys in order (workdir the workspace folder, source
// "quillion-server"), then `description`.
JobChecked<Json> new_job_object(const Json& body, const ServedWorkspace& workspace, const std::string& slug,
                                const std::string& created_at);
// The job's slug for a name: its slug form, or "job-" and a short hash when the name has no ASCII letters or digits.
std::string slug_for_name(std::string_view name);
// The file's object with the body's editable members applied in place (`run` member by member; null removes);
// every other member keeps its place and value; `updatedAt` set.
JobChecked<Json> patched_job_object(Json file_object, const Json& body, const ServedWorkspace& workspace,
                                    const std::string& updated_at, bool& schedule_changed);

// The runner: QUILLION_SCHEDULER_RUNNER_COMMAND split into words (no shell), else quillion-orchestrator beside
// this program.
struct RunnerCommand {
    std::vector<std::string> words;
    std::string source;  // "environment" or "default"
};
RunnerCommand scheduler_runner(const ServerConfig& config);
bool runner_available(const RunnerCommand& runner);

// `<runner> job install --job-file F`: {installed, active, reason}. A failing runner leaves the job in place and
// says why.
Json install_job_timer(const RunnerCommand& runner, const std::filesystem::path& job_file);

// Whether a user service manager answers here ("systemd"), else "none" with the reason.
struct TimerBackend {
    std::string name;
    std::optional<std::string> reason;
};
TimerBackend timer_backend();

}  // namespace lanterna::server_program
