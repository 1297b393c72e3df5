/*
 * Installs a job file's timetable as a systemd user timer plus service, and removes it again.
 * Install reads and parses the job, takes its first unit label, converts the cron schedule to
 * OnCalendar, and writes both unit files atomically. Only after that does it ask the user manager
 * to reload and enable the timer, so a manager failure leaves the files in place with `active`
 * false. Uninstall needs only a slug and an optional scope id, and it tries every label candidate.
 * All manager calls go through a TimerControl, which can be a function other than
 * system_timer_control.
 */
#include "quillion-orchestrator/job_timer.h"

#include <fmt/format.h>

#include <chrono>

#include "core/env.h"
#include "core/files.h"
#include "core/text.h"
#include "engine/engine_resolution.h"
#include "paths/paths.h"
#include "platform/process.h"
#include "scheduler/scheduled_job.h"
#include "scheduler/systemd_timer.h"

namespace lanterna::orchestrator_program {
namespace {

// A read failure and a parse failure give different messages; the parser's own error text is
// dropped.
Result<ScheduledJob> read_job(const std::filesystem::path& file) {
    auto text = read_file(file);
    if (!text) return make_error(fmt::format("Failed to read job file {}: {}", file.string(), text.error()));
    auto job = parse_scheduled_job(*text);
    if (!job) return make_error(fmt::format("{} is not a job file", file.string()));
    return std::move(job).value();
}

Result<std::filesystem::path> unit_dir() {
    auto dir = systemd_user_unit_dir();
    // An empty unit folder from systemd_user_unit_dir is reported as a home directory failure.
    if (!dir) return make_error("Failed to resolve home directory");
    return *dir;
}

}  // namespace

// Prefers the kernel's link to the running binary. Otherwise it uses the program name beside
// exe_dir, and as a last resort the bare name, which leaves the lookup to PATH when the unit
// starts.
std::string own_program_path() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.string();
    if (auto dir = exe_dir()) return (*dir / "quillion-orchestrator").string();
    return "quillion-orchestrator";
}

TimerControl system_timer_control() {
    // Each call runs `systemctl --user ARGS` with a 20-second limit. args.front() names the verb
    // in the messages, so callers always pass at least one argument.
    return [](const std::vector<std::string>& args) -> Status {
        SpawnOptions options;
        options.program = "systemctl";
        options.args = {"--user"};
        options.args.insert(options.args.end(), args.begin(), args.end());
        auto run = run_process(options, std::chrono::seconds(20));
        if (!run) return make_error("systemctl could not run: " + run.error());
        if (run->timed_out) return make_error("systemctl --user " + args.front() + " timed out");
        if (!run->success()) {
            // stderr comes before stdout and the result is trimmed. When both are blank the
            // message ends at the status, with no colon.
            std::string said = trim(run->stderr_bytes + "\n" + run->stdout_bytes);
            return make_error(fmt::format("systemctl --user {} failed (status {}){}{}", args.front(),
                                          run->exit_code.value_or(-1), said.empty() ? "" : ": ", to_valid_utf8(said)));
        }
        return ok_status();
    };
}

Result<Json> install_job_timer(const std::filesystem::path& job_file, const TimerControl& systemctl) {
    TRY(auto job, read_job(job_file));
    // Only the first candidate label is installed; an empty list means the slug cannot name a unit
    // at all.
    auto labels = job_unit_labels(job);
    if (labels.empty())
        return make_error(fmt::format("the job's slug \"{}\" cannot name a timer unit", to_valid_utf8(job.slug)));
    const std::string& label = labels.front();
    auto on_calendar = cron_to_on_calendar(job.schedule);
    if (!on_calendar)
        return make_error(
            fmt::format("Cannot install the schedule \"{}\" as a timer: {}", job.schedule, on_calendar.error()));
    TRY(auto dir, unit_dir());

    std::error_code ec;
    // If the absolute path cannot be made, ec is set and the job file path is used as given.
    auto absolute = std::filesystem::absolute(job_file, ec);
    std::vector<std::pair<std::string, std::string>> env;
    // The user manager starts units with a bare environment: carry over what finds the engine and the jobs.
    if (auto path = enriched_path(sidecar_dirs())) env.emplace_back("PATH", *path);
    if (auto home = env_var("QUILLION_SCHEDULER_HOME"); home && !is_blank(*home))
        env.emplace_back("QUILLION_SCHEDULER_HOME", trim(*home));
    // An explicit engine path from the environment wins. Otherwise the engine resolved now, at
    // install time, is written into the unit's environment.
    if (auto bin = env_var("QUILLION_SCHEDULER_OPENCODE_PATH"); bin && !is_blank(*bin)) {
        env.emplace_back("QUILLION_SCHEDULER_OPENCODE_PATH", trim(*bin));
    } else if (auto engine = resolve_engine(true, resource_dir(), exe_dir()); engine.path) {
        env.emplace_back("QUILLION_SCHEDULER_OPENCODE_PATH", engine.path->string());
    }
    TRY(auto texts, job_unit_texts(job, label, own_program_path(), ec ? job_file : absolute, *on_calendar, env));

    auto service = dir / (label + ".service");
    auto timer = dir / (label + ".timer");
    // The service is written before the timer. If the timer write fails, the new service file
    // stays behind and the manager is not touched.
    if (auto w = write_file_atomic(service, texts.service); !w)
        return make_error(fmt::format("Failed to write {}: {}", service.string(), w.error()));
    if (auto w = write_file_atomic(timer, texts.timer); !w)
        return make_error(fmt::format("Failed to write {}: {}", timer.string(), w.error()));

    Json answer = Json::object();
    answer["installed"] = true;
    std::optional<std::string> reason;
    // The reload comes first so the manager sees the new files. Enable is skipped when the reload
    // fails, and either error becomes `reason`, while `installed` stays true.
    if (auto reload = systemctl({"daemon-reload"}); !reload)
        reason = reload.error();
    else if (auto enable = systemctl({"enable", "--now", label + ".timer"}); !enable)
        reason = enable.error();
    answer["active"] = !reason.has_value();
    answer["reason"] = json_opt(reason);
    answer["unit"] = label + ".timer";
    answer["timer"] = timer.string();
    answer["service"] = service.string();
    answer["onCalendar"] = *on_calendar;
    return answer;
}

Result<Json> uninstall_job_timer(const std::string& slug, const std::optional<std::string>& scope_id,
                                 const TimerControl& systemctl) {
    // A blank slug is refused before the unit folder is resolved.
    if (is_blank(slug)) return make_error("slug is required");
    // A job holding only a slug and scope id is enough for job_unit_labels to produce the
    // candidates that install could have used.
    ScheduledJob job;
    job.slug = slug;
    if (scope_id && !is_blank(*scope_id)) job.scope_id = trim(*scope_id);
    TRY(auto dir, unit_dir());
    Json removed = Json::array();
    for (const auto& label : job_unit_labels(job)) {
        auto timer = dir / (label + ".timer");
        auto service = dir / (label + ".service");
        // A label with neither file present is skipped without calling systemctl.
        if (!path_exists(timer) && !path_exists(service)) continue;
        (void)systemctl({"disable", "--now", label + ".timer"});
        for (const auto& file : {timer, service}) {
            std::error_code ec;
            // Only files that were actually deleted are listed; remove errors are swallowed.
            if (std::filesystem::remove(file, ec)) removed.push_back(file.string());
        }
    }
    // The manager is reloaded only when at least one file went away.
    if (!removed.empty()) (void)systemctl({"daemon-reload"});
    Json answer = Json::object();
    answer["removed"] = removed;
    return answer;
}

Result<Json> uninstall_job_timer_for_file(const std::filesystem::path& job_file, const TimerControl& systemctl) {
    // Uses the slug and scope id stored in the file, so the labels match the ones install derived
    // from the same job.
    TRY(auto job, read_job(job_file));
    return uninstall_job_timer(job.slug, job.scope_id, systemctl);
}

}  // namespace lanterna::orchestrator_program
