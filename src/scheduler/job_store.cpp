/*
 * Finds and reads the outside scheduler's job files. `scheduler_dirs` roots both job folders at
 * the scheduler home. `read_jobs_from` walks every scope folder, then the legacy folder, through
 * `read_job_folder`. `read_all_jobs` filters the result by working directory and sorts it by name.
 * Folders and files that fail to read are skipped without an error.
 */
#include "scheduler/job_store.h"

#include <system_error>

#include "core/env.h"
#include "core/files.h"
#include "core/text.h"
#include "paths/paths.h"
#include "scheduler/job_names.h"

namespace lanterna {
namespace {

std::optional<fs::path> scheduler_home() {
    if (auto value = env_var("QUILLION_SCHEDULER_HOME"); value && !is_blank(*value)) return fs::path(trim(*value));
    return home_dir();
}

// Valid means `to_valid_utf8` leaves the text unchanged.
bool is_valid_utf8(const std::string& text) { return to_valid_utf8(text) == text; }

// Every "*.json" file of one folder, in directory order.
void read_job_folder(const fs::path& folder, std::vector<ScheduledJob>& out, const std::optional<std::string>& scope) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An iteration error ends this folder early; jobs read before it are kept.
        if (ec) return;
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        auto text = read_file(path);
        if (!text.ok()) continue;
        auto job = parse_scheduled_job(*text);
        if (!job) continue;
        // A scopeId in the file wins over the folder name. `file` records where the job was found,
        // which deletion later relies on.
        if (scope && !job->scope_id) job->scope_id = *scope;
        job->file = path;
        out.push_back(std::move(*job));
    }
}

}  // namespace

Result<SchedulerDirs> scheduler_dirs() {
    auto home = scheduler_home();
    if (!home) return make_error("Failed to resolve home directory");
    fs::path opencode = *home / ".config" / "opencode";
    return SchedulerDirs{opencode / "scheduler" / "scopes", opencode / "jobs"};
}

std::vector<ScheduledJob> read_jobs_from(const SchedulerDirs& dirs) {
    std::vector<ScheduledJob> jobs;
    std::error_code ec;
    if (fs::is_directory(dirs.scopes_root, ec)) {
        fs::directory_iterator it(dirs.scopes_root, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            if (!it->is_directory(type_ec)) continue;
            std::string scope = it->path().filename().string();
            // Scope folders whose name is empty or not valid UTF-8 are skipped, since the name may
            // become a job's scopeId.
            if (scope.empty() || !is_valid_utf8(scope)) continue;
            read_job_folder(it->path() / "jobs", jobs, scope);
        }
    }
    // Legacy jobs come after scoped ones, and the stable name sort keeps that order among equal
    // names.
    read_job_folder(dirs.legacy_jobs, jobs, std::nullopt);
    return jobs;
}

std::string normalize_scope_path(std::string_view text) {
    std::string trimmed = trim(text);
    if (trimmed.empty()) return trimmed;
    std::error_code ec;
    // fs::canonical needs the path to exist, so a workdir that is gone compares by its trimmed
    // text, where "/a/b/" and "/a/b" differ.
    auto canonical = fs::canonical(fs::path(trimmed), ec);
    if (ec) return trimmed;
    return canonical.string();
}

Result<std::vector<ScheduledJob>> read_all_jobs(const std::optional<std::string>& scope_root) {
    TRY(auto dirs, scheduler_dirs());
    auto jobs = read_jobs_from(dirs);
    if (scope_root) {
        std::string wanted = normalize_scope_path(*scope_root);
        std::vector<ScheduledJob> kept;
        // With a scope root given, jobs without a workdir are dropped.
        for (auto& job : jobs)
            if (job.workdir && normalize_scope_path(*job.workdir) == wanted) kept.push_back(std::move(job));
        jobs = std::move(kept);
    }
    sort_jobs_by_name(jobs);
    return jobs;
}

}  // namespace lanterna
