#pragma once
// A job's timetable on Linux: a systemd user timer and service pair named after the job's launch-agent labels.
// Pure text rules (cron to OnCalendar, unit quoting, unit texts) plus where the unit files live.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "scheduler/scheduled_job.h"

namespace lanterna {

// "com.opencode.job.{scope}.{slug}" (when the job has a scope id) then "com.opencode.job.{slug}"; a label is kept
// only when it can stand as a unit name (letters, digits, ":", "_", ".", "-").
std::vector<std::string> job_unit_labels(const ScheduledJob& job);

// A five-field cron expression (minute hour day-of-month month day-of-week, with "*", lists, ranges, steps and
// month/day names) or one of @hourly @daily @midnight @weekly @monthly @yearly @annually, as a systemd calendar
// expression. Anything it cannot express exactly is refused with a reason.
Result<std::string> cron_to_on_calendar(std::string_view schedule);

// One word for ExecStart= and Environment=: double-quoted with "\" and '"' escaped, "%" doubled (specifiers) and
// "$" doubled (variable expansion). Control characters cannot be carried and are refused.
Result<std::string> systemd_quote(std::string_view word);

// $XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user; none without either.
std::optional<std::filesystem::path> systemd_user_unit_dir();

struct JobUnitTexts {
    std::string service;
    std::string timer;
};

// The service runs `runner job run --job-file FILE --source schedule` once; the timer fires it on `on_calendar`
// (Persistent, so a run missed while the machine was off happens at the next boot).
Result<JobUnitTexts> job_unit_texts(const ScheduledJob& job, const std::string& label, const std::string& runner,
                                    const std::filesystem::path& job_file, const std::string& on_calendar,
                                    const std::vector<std::pair<std::string, std::string>>& environment);

}  // namespace lanterna
