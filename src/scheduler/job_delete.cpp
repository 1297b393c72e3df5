/*
 * Lists and deletes scheduled jobs. `scheduler_delete_job` reads every job, picks one with the
 * loose name match and hands it to `delete_scheduled_job`. That function unloads and removes the
 * job's launch agent plists, stops its systemd timer and service units and removes their files,
 * then removes the job's own file, and finally removes copies under the same slug in the other job
 * folders. Every removal but that of the job file is best effort. A failure to remove the job file
 * is the only error reported, and it stops the deletion before the stray copies are touched.
 */
#include "scheduler/job_delete.h"

#include <system_error>

#include "core/text.h"
#include "paths/paths.h"
#include "scheduler/job_names.h"
#include "scheduler/job_store.h"
#include "scheduler/systemd_timer.h"

namespace lanterna {
namespace {

// Uses symlink_status, so a symlink counts as present even when dangling, and it is the link that
// gets removed, not its target. A status error counts as absent.
bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Errors are ignored, so a file that vanished or cannot be removed does not stop the deletion.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Slug and scope id come from the job file; they name files only when they are one plain component.
std::vector<fs::path> launch_agent_files(const fs::path& home, const ScheduledJob& job) {
    std::vector<fs::path> out;
    if (!is_plain_file_component(job.slug)) return out;
    fs::path folder = home / "Library" / "LaunchAgents";
    if (job.scope_id && is_plain_file_component(*job.scope_id))
        out.push_back(folder / ("com.opencode.job." + *job.scope_id + "." + job.slug + ".plist"));
    out.push_back(folder / ("com.opencode.job." + job.slug + ".plist"));
    return out;
}

// Removes copies under the same slug in the legacy folder and in the job's scope folder, skipping
// the path the job was read from. When the folders cannot be resolved, nothing is removed.
void remove_stray_copies(const ScheduledJob& job) {
    if (!is_plain_file_component(job.slug)) return;
    auto dirs = scheduler_dirs();
    if (!dirs.ok()) return;
    std::vector<fs::path> copies{dirs->legacy_jobs / (job.slug + ".json")};
    if (job.scope_id && is_plain_file_component(*job.scope_id))
        copies.push_back(dirs->scopes_root / *job.scope_id / "jobs" / (job.slug + ".json"));
    for (const auto& copy : copies) {
        if (!exists_no_follow(copy)) continue;
        if (copy.lexically_normal() == job.file.lexically_normal()) continue;
        remove_quietly(copy);
    }
}

// The job's timer and service units (both label candidates): stopped, then their files removed.
void remove_timer_units(const ScheduledJob& job, const LaunchAgentControl& agents) {
    auto dir = systemd_user_unit_dir();
    if (!dir) return;
    bool removed = false;
    for (const auto& label : job_unit_labels(job)) {
        fs::path timer = *dir / (label + ".timer");
        fs::path service = *dir / (label + ".service");
        // A label with neither file is skipped, so the manager is only told to stop and reload for
        // units that were there.
        if (!exists_no_follow(timer) && !exists_no_follow(service)) continue;
        if (agents.stop_timer) agents.stop_timer(label + ".timer");
        remove_quietly(timer);
        remove_quietly(service);
        removed = true;
    }
    if (removed && agents.reload_units) agents.reload_units();
}

}  // namespace

Result<Json> scheduler_list_jobs(const std::optional<std::string>& scope_root) {
    TRY(auto jobs, read_all_jobs(scope_root));
    Json out = Json::array();
    for (const auto& job : jobs) out.push_back(scheduled_job_to_json(job));
    return out;
}

Result<Json> scheduler_delete_job(const std::string& name, const std::optional<std::string>& scope_root,
                                  const LaunchAgentControl& agents) {
    std::string query = trim(name);
    if (query.empty()) return make_error("name is required");
    TRY(auto jobs, read_all_jobs(scope_root));
    auto index = find_job_index(jobs, query);
    if (!index) return make_error("Job \"" + query + "\" not found.");
    return delete_scheduled_job(jobs[*index], agents);
}

Result<Json> delete_scheduled_job(const ScheduledJob& job, const LaunchAgentControl& agents) {
    auto home = home_dir();
    if (!home) return make_error("Failed to resolve home directory");
    for (const auto& plist : launch_agent_files(*home, job)) {
        // Unloading comes before removal because the unload call is handed the plist path.
        if (!exists_no_follow(plist)) continue;
        agents.unload(plist);
        remove_quietly(plist);
    }
    remove_timer_units(job, agents);

    // A job file that is already gone is not an error, so the remaining steps still run.
    if (exists_no_follow(job.file)) {
        std::error_code ec;
        fs::remove(job.file, ec);
        if (ec)
            return make_error("Failed to remove job file: " + ec.message() + " (os error " +
                              std::to_string(ec.value()) + ")");
    }
    remove_stray_copies(job);
    return scheduled_job_to_json(job);
}

}  // namespace lanterna
