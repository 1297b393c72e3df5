#pragma once
// `job install` / `job uninstall`: a job's timetable as a systemd user timer + service pair.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace lanterna::orchestrator_program {

// Runs `systemctl --user ARGS...`; the error text (the program's output, or why it could not start) on failure.
using TimerControl = std::function<Status(const std::vector<std::string>& args)>;

// `systemctl` from PATH, 20 seconds per call.
TimerControl system_timer_control();

// Writes the units for the job (scoped label when it has a scope id), reloads the user manager and enables the
// timer. {"installed": true, "active": bool, "reason": string|null, "unit", "timer", "service", "onCalendar"};
// when the manager cannot be reached the files stay and `active` is false with the reason.
Result<Json> install_job_timer(const std::filesystem::path& job_file, const TimerControl& systemctl);

// Stops, disables and removes both label candidates' units. {"removed": [paths]}
Result<Json> uninstall_job_timer(const std::string& slug, const std::optional<std::string>& scope_id,
                                 const TimerControl& systemctl);
Result<Json> uninstall_job_timer_for_file(const std::filesystem::path& job_file, const TimerControl& systemctl);

// The path of this program, for ExecStart=.
std::string own_program_path();

}  // namespace lanterna::orchestrator_program
