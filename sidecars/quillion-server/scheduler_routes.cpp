// The workspace's scheduled jobs (list, status, create, change, delete, run now, logs, runs) and its template
// sessions.
#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <system_error>

#include "common/answers.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "quillion-server/api.h"
#include "quillion-server/routes.h"
#include "quillion-server/scheduler_blueprint.h"
#include "quillion-server/scheduler_jobs.h"
#include "quillion-server/scheduler_runs.h"
#include "scheduler/job_delete.h"
#include "scheduler/launch_agents.h"

namespace lanterna::server_program {
namespace {

namespace fs = std::filesystem;

using sidecar::error_answer;
using sidecar::json_answer;

// Job files are written one at a time, so two creations of one name never both pass the uniqueness check.
std::mutex& job_files_mutex() {
    // One function-local mutex shared by create_job, update_job and delete_job, so creations,
    // changes and deletions of job files never interleave; run_job and the read-only routes do not
    // take it.
    static std::mutex mutex;
    return mutex;
}

net::Response refused(const JobRefusal& refusal) { return error_answer(refusal.status, refusal.code, refusal.message); }

net::Response scheduler_failure(const std::string& why) {
    return error_answer(500, "scheduler_unavailable", "cannot read the scheduled jobs: " + why);
}

// A whole number from the query, floored and clamped; `fallback` when absent.
Result<std::int64_t> query_number(const net::Request& request, const char* name, std::int64_t fallback,
                                  std::int64_t low, std::int64_t high) {
    // The text is trimmed and must parse whole as a finite number: "12.7" gives 12 and " 7 " gives
    // 7, while "12abc", "inf" and "nan" are errors; with low 1 and high 500, "-3" gives 1 and
    // "1e3" gives 500.
    auto text = request.query_param(name);
    if (!text || trim(*text).empty()) return fallback;
    std::string value = trim(*text);
    char* end = nullptr;
    double number = std::strtod(value.c_str(), &end);
    // The end pointer must reach the last character, so trailing text after a valid number is
    // refused rather than ignored.
    if (end != value.c_str() + value.size() || !std::isfinite(number))
        return make_error(fmt::format("`{}` must be a number", name));
    number = std::floor(number);
    // Clamping compares as doubles before the cast, so a value far outside the int64 range, such
    // as 1e30, never reaches the conversion.
    if (number < static_cast<double>(low)) return low;
    if (number > static_cast<double>(high)) return high;
    return static_cast<std::int64_t>(number);
}

Status write_job_file(const fs::path& path, const Json& object, fs::perms mode) {
    return write_file_atomic(path, to_pretty_json(object) + "\n", mode);
}

// The job named by the path, among the workspace's jobs: the job, or the answer to give instead.
std::variant<ScheduledJob, net::Response> job_of(WorkspaceCall& call) {
    // Every call reads the job list afresh; the matching job is returned by copy because the list
    // is local, and the 404 names the trimmed path parameter.
    auto jobs = workspace_jobs(call.workspace);
    if (!jobs) return scheduler_failure(jobs.error());
    const ScheduledJob* job = find_workspace_job(*jobs, call.params.at(0));
    if (!job)
        return error_answer(404, "job_not_found",
                            fmt::format("no job \"{}\" in workspace {}", trim(call.params.at(0)), call.workspace.name));
    return *job;
}

net::Response list_jobs(WorkspaceCall& call) {
    // A job list that cannot be read fails the whole listing rather than answering with no items.
    auto jobs = workspace_jobs(call.workspace);
    if (!jobs) return scheduler_failure(jobs.error());
    Json items = Json::array();
    for (const auto& job : *jobs) {
        Json item = job_answer(job);
        // A run going on shows as the job's state even before the runner writes its outcome.
        if (job_run_active(call.state, call.workspace.id, job.slug)) item["lastRunStatus"] = "running";
        items.push_back(std::move(item));
    }
    Json out = Json::object();
    out["items"] = std::move(items);
    return json_answer(200, out);
}

net::Response scheduler_status(WorkspaceCall& call) {
    RunnerCommand runner = scheduler_runner(call.state.config);
    bool available = runner_available(runner);
    TimerBackend timer = timer_backend();
    auto jobs = workspace_jobs(call.workspace);
    // Timer-launched runs are imported before the latest and running runs are read, so they count;
    // when the jobs cannot be listed nothing is imported, and the answer still goes out.
    if (jobs)
        for (const auto& job : *jobs) import_timer_runs(call.state, call.workspace.id, job);
    auto dir = scheduler_jobs_dir(call.workspace);
    auto last = latest_workspace_run(call.state, call.workspace.id);
    auto running = running_workspace_runs(call.state, call.workspace.id);
    // Run storage errors fail the request, while an unreadable job list only shows in the state,
    // jobs and error members.
    if (!last) return error_answer(500, "storage_error", "cannot read the runs: " + last.error());
    if (!running) return error_answer(500, "storage_error", "cannot read the runs: " + running.error());

    Json out = Json::object();
    // ready needs only the runner and a readable job list, so it can be true while state is
    // timers_unavailable.
    out["ready"] = available && jobs.ok();
    // The first failing check picks the state: an unreadable job list gives unavailable, then a
    // missing runner gives runner_missing; only the systemd timer backend gives ready, and any
    // other backend name gives timers_unavailable.
    out["state"] = !jobs.ok()                ? "unavailable"
                   : !available              ? "runner_missing"
                   : timer.name == "systemd" ? "ready"
                                             : "timers_unavailable";
    Json timer_json = Json::object();
    timer_json["backend"] = timer.name;
    timer_json["reason"] = json_opt(timer.reason);
    out["timer"] = std::move(timer_json);
    Json runner_json = Json::object();
    runner_json["command"] = runner.words;
    runner_json["source"] = runner.source;
    runner_json["available"] = available;
    out["runner"] = std::move(runner_json);
    out["scopeId"] = scheduler_scope_id(call.workspace);
    out["jobsDir"] = dir ? Json(dir->string()) : Json(nullptr);
    // logsDir is the parent folder of a job log path, which job_log_path makes the same for every
    // slug of the workspace.
    out["logsDir"] = job_log_path(call.state.config, call.workspace.id, "x").parent_path().string();
    out["jobs"] = jobs ? Json(jobs->size()) : Json(nullptr);
    out["running"] = *running;
    out["lastRun"] = *last;
    out["error"] = jobs ? Json(nullptr) : Json(jobs.error());
    return json_answer(200, out);
}

// Which engine a job talks to is the owner's or the host's choice: a collaborator may keep the stored address,
// not name another.
std::optional<net::Response> attach_refusal(const WorkspaceCall& call, const Json& body, const ScheduledJob* current) {
    // Any caller kind other than Collaborator passes without checks.
    if (call.caller.kind != CallerKind::Collaborator) return std::nullopt;
    // A missing, null, non-string or blank attachUrl is no change; a nonblank one changes when
    // nothing is stored or when it differs after trimming, so a stored " x " against a sent "x"
    // passes.
    auto changes = [](const Json& holder, const std::optional<std::string>& stored) {
        auto it = holder.find("attachUrl");
        if (it == holder.end() || it->is_null() || !it->is_string() || trim(it->get<std::string>()).empty())
            return false;
        return !stored || trim(*stored) != trim(it->get<std::string>());
    };
    // create_job passes no current job, so any nonblank attachUrl from a collaborator is refused
    // there.
    bool named = changes(body, current ? current->attach_url : std::nullopt);
    // The nested run object carries its own attachUrl, compared with the stored run's.
    if (auto run = body.find("run"); run != body.end() && run->is_object())
        named = named || changes(*run, current && current->run ? current->run->attach_url : std::nullopt);
    if (!named) return std::nullopt;
    return error_answer(403, "forbidden", "only the owner or the host may set a job's attachUrl");
}

net::Response create_job(WorkspaceCall& call) {
    auto body = sidecar::json_object_body(call.request);
    if (!body) return sidecar::bad_request(std::move(body).take_error());
    if (auto refusal = attach_refusal(call, *body, nullptr)) return std::move(*refusal);
    // The slug comes only from a string name; otherwise an empty slug goes to new_job_object with
    // the body.
    std::string slug = body->contains("name") && (*body)["name"].is_string()
                           ? slug_for_name((*body)["name"].get<std::string>())
                           : std::string();
    // new_job_object either builds the record, stamped with the current time text, or returns a
    // JobRefusal, which is answered as it is.
    auto object = new_job_object(*body, call.workspace, slug, job_time_text(static_cast<std::int64_t>(now_ms())));
    if (auto* refusal = std::get_if<JobRefusal>(&object)) return refused(*refusal);
    Json& record = std::get<Json>(object);

    auto dir = scheduler_jobs_dir(call.workspace);
    if (!dir) return scheduler_failure(dir.error());
    // The file name is the slug, so two names that give the same slug share one file path.
    fs::path file = *dir / (slug + ".json");
    {
        // The lock covers the uniqueness checks and the write together, so a concurrent creation
        // sees this file once the lock is released.
        std::lock_guard lock(job_files_mutex());
        auto jobs = workspace_jobs(call.workspace);
        if (!jobs) return scheduler_failure(jobs.error());
        // Slugs are compared rather than names, because different names can yield the same slug
        // and hence the same file.
        for (const auto& job : *jobs)
            if (job.slug == slug)
                return error_answer(409, "job_exists",
                                    fmt::format("a job \"{}\" already exists in this workspace (its name gives the "
                                                "same file name, {}.json)",
                                                job.name, slug));
        std::error_code ec;
        // symlink_status also counts a symbolic link or a stray file at the path that no listed
        // job came from.
        if (fs::exists(fs::symlink_status(file, ec)))
            return error_answer(409, "job_exists", fmt::format("the job file {} already exists", file.string()));
        if (auto made = create_dirs(*dir); !made)
            return error_answer(500, "storage_error", fmt::format("cannot create {}: {}", dir->string(), made.error()));
        // A new job file is readable and writable by its owner only.
        if (auto written = write_job_file(file, record, fs::perms(0600)); !written)
            return error_answer(500, "storage_error",
                                fmt::format("cannot write the job file {}: {}", file.string(), written.error()));
    }
    // The timer is installed after the lock is released; whatever install_job_timer reports goes
    // into the answer under timer.
    Json timer = install_job_timer(scheduler_runner(call.state.config), file);
    auto written = read_file(file);
    // The answer is the job as read back from disk, with its file path set because parsing does
    // not know it; if reading or parsing fails, the raw record is sent instead.
    auto job = written ? parse_scheduled_job(*written) : std::nullopt;
    Json out = job ? ([&] {
        ScheduledJob read = *job;
        read.file = file;
        return job_answer(read);
    })()
                   : record;
    out["timer"] = std::move(timer);
    return json_answer(201, out);
}

net::Response update_job(WorkspaceCall& call) {
    auto body = sidecar::json_object_body(call.request);
    if (!body) return sidecar::bad_request(std::move(body).take_error());
    // Locked before the lookup, so finding, reading, patching and rewriting the file form one step
    // against other creations, changes and deletions.
    std::lock_guard lock(job_files_mutex());
    auto found = job_of(call);
    if (auto* answer = std::get_if<net::Response>(&found)) return std::move(*answer);
    ScheduledJob& job = std::get<ScheduledJob>(found);
    if (auto refusal = attach_refusal(call, *body, &job)) return std::move(*refusal);

    auto text = read_file(job.file);
    if (!text)
        return error_answer(500, "storage_error", fmt::format("cannot read {}: {}", job.file.string(), text.error()));
    auto object = parse_json(*text);
    // A file that is not valid JSON or holds no object is refused with 409 and is not overwritten.
    if (!object || !object->is_object())
        return error_answer(409, "invalid_job_file",
                            fmt::format("{} no longer holds a job; it is left as it is", job.file.string()));
    bool schedule_changed = false;
    // patched_job_object sets schedule_changed through its reference, and that flag later decides
    // whether the timer is reinstalled.
    auto patched = patched_job_object(std::move(object).value(), *body, call.workspace,
                                      job_time_text(static_cast<std::int64_t>(now_ms())), schedule_changed);
    if (auto* refusal = std::get_if<JobRefusal>(&patched)) return refused(*refusal);
    std::error_code ec;
    // The rewritten file keeps the old permission bits; if they cannot be read, it falls back to
    // owner-only 0600.
    auto mode = fs::status(job.file, ec).permissions() & fs::perms::mask;
    if (ec) mode = fs::perms(0600);
    if (auto written = write_job_file(job.file, std::get<Json>(patched), mode); !written)
        return error_answer(500, "storage_error",
                            fmt::format("cannot write the job file {}: {}", job.file.string(), written.error()));
    auto reread = read_file(job.file);
    auto updated = reread ? parse_scheduled_job(*reread) : std::nullopt;
    // The answer must come from the file as written, so a failed read-back is a 500 even though
    // the write itself succeeded.
    if (!updated) return error_answer(500, "storage_error", "the job file could not be read back");
    updated->file = job.file;
    if (!updated->scope_id) updated->scope_id = job.scope_id;
    Json out = job_answer(*updated);
    // An unchanged schedule leaves the timer alone, and the answer then has no timer member.
    if (schedule_changed) out["timer"] = install_job_timer(scheduler_runner(call.state.config), job.file);
    return json_answer(200, out);
}

// Deletes only finished rows, so a row still marked running stays; the database lock is released
// before the log file is removed, and a failed prepare or step is ignored.
void forget_runs(ServerState& state, const std::string& workspace_id, const std::string& slug) {
    {
        std::lock_guard lock(state.database->mutex());
        Statement remove(*state.database,
                         "DELETE FROM scheduler_runs WHERE workspace_id = ? AND job_slug = ? AND status != 'running'");
        if (remove.ok()) {
            remove.text(1, workspace_id);
            remove.text(2, slug);
            (void)remove.step();
        }
    }
    std::error_code ec;
    fs::remove(job_log_path(state.config, workspace_id, slug), ec);
}

net::Response delete_job(WorkspaceCall& call) {
    std::lock_guard lock(job_files_mutex());
    auto found = job_of(call);
    if (auto* answer = std::get_if<net::Response>(&found)) return std::move(*answer);
    ScheduledJob& job = std::get<ScheduledJob>(found);
    // delete_scheduled_job is given the system's launch agents, and its error text becomes a 500
    // storage_error.
    auto deleted = delete_scheduled_job(job, system_launch_agents());
    if (!deleted) return error_answer(500, "storage_error", deleted.error());
    // A later job of the same name starts with no history of this one.
    if (!job_run_active(call.state, call.workspace.id, job.slug)) forget_runs(call.state, call.workspace.id, job.slug);
    return json_answer(200, *deleted);
}

net::Response run_job(WorkspaceCall& call) {
    // No job-files lock is taken here, because start_job_run keeps one run per job through its own
    // reservation; the 202 says the run goes on after the answer, identified by runId.
    auto found = job_of(call);
    if (auto* answer = std::get_if<net::Response>(&found)) return std::move(*answer);
    ScheduledJob& job = std::get<ScheduledJob>(found);
    auto started = start_job_run(call.state, call.workspace.id, job);
    if (auto* refusal = std::get_if<JobRefusal>(&started)) return refused(*refusal);
    Json out = Json::object();
    out["runId"] = std::get<std::string>(started);
    out["status"] = "running";
    out["job"] = job.slug;
    return json_answer(202, out);
}

net::Response job_logs(WorkspaceCall& call) {
    // Query numbers are checked before the lookup, so a bad lines value is a 400 even for an
    // unknown job; lines defaults to 200 and is clamped to 1..500.
    auto lines = query_number(call.request, "lines", 200, 1, 500);
    if (!lines) return sidecar::bad_request(std::move(lines).take_error());
    auto found = job_of(call);
    if (auto* answer = std::get_if<net::Response>(&found)) return std::move(*answer);
    return json_answer(200, job_log_record(call.state, call.workspace.id, std::get<ScheduledJob>(found),
                                           static_cast<std::size_t>(*lines)));
}

net::Response job_runs(WorkspaceCall& call) {
    auto limit = query_number(call.request, "limit", 50, 1, 100);
    if (!limit) return sidecar::bad_request(std::move(limit).take_error());
    // limit defaults to 50 within 1..100; offset defaults to 0 and may go up to 2 to the 40th.
    auto offset = query_number(call.request, "offset", 0, 0, std::int64_t{1} << 40);
    if (!offset) return sidecar::bad_request(std::move(offset).take_error());
    auto found = job_of(call);
    if (auto* answer = std::get_if<net::Response>(&found)) return std::move(*answer);
    // Runs the timer wrote on its own are imported first, so they appear in the page.
    import_timer_runs(call.state, call.workspace.id, std::get<ScheduledJob>(found));
    auto runs = list_job_runs(call.state, call.workspace.id, std::get<ScheduledJob>(found).slug, *limit, *offset);
    if (!runs) return error_answer(500, "storage_error", "cannot read the runs: " + runs.error());
    return json_answer(200, *runs);
}

}  // namespace

std::vector<WorkspaceRoute> scheduler_routes() {
    // Handlers of the routes with a {job} segment find their job through job_of, which reads
    // call.params.at(0).
    return {
        {"GET", "scheduler/jobs", list_jobs},
        {"POST", "scheduler/jobs", create_job},
        {"GET", "scheduler/status", scheduler_status},
        {"PATCH", "scheduler/jobs/{job}", update_job},
        {"DELETE", "scheduler/jobs/{job}", delete_job},
        {"POST", "scheduler/jobs/{job}/run", run_job},
        {"GET", "scheduler/jobs/{job}/logs", job_logs},
        {"GET", "scheduler/jobs/{job}/runs", job_runs},
        {"POST", "blueprint/sessions/materialize", materialize_template_sessions},
    };
}

}  // namespace lanterna::server_program
