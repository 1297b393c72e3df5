#pragma once
// One scheduled job, run once against the engine: its prompt or engine command in its workdir, under its time
// limit, on an engine of its own or the one it names. Every run leaves a record and a log beside the job, and
// the job file learns how its last run went.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace lanterna::orchestrator_program {

// The exit status of `job run` for each outcome.
inline constexpr int kJobExitSuccess = 0;
inline constexpr int kJobExitFailed = 1;  // the engine ran the turn and reported an error
inline constexpr int kJobExitError = 3;   // the run could not happen (no engine, engine unreachable, ...)
inline constexpr int kJobExitTimeout = 124;
inline constexpr int kJobExitBadJob = 2;  // the file is not a job; nothing is written

struct JobRunOptions {
    std::filesystem::path job_file;
    std::string source = "manual";  // written to lastRunSource and the run record
    // The engine program for a run without an attach URL; none resolves it like the app does.
    std::optional<std::string> opencode_bin;
    // Used when the job gives no timeoutSeconds (or a value below 1).
    std::chrono::seconds default_timeout{3600};
    // How long an engine of our own gets to answer its health.
    std::chrono::seconds engine_start_timeout{90};
};

struct JobRunOutcome {
    int exit_code = kJobExitError;
    std::string status;  // "success", "failed", "timeout", "error"
    std::optional<std::string> error;
    std::optional<std::string> session_id;
    std::filesystem::path record_file;  // the JSON-lines history
    std::filesystem::path log_file;     // this run's log
    Json record;                        // the line appended to `record_file`
};

// Where a job's runs are kept: beside its "jobs" folder when it lies in one (<scope>/runs/<slug>.jsonl and
// <scope>/logs/<slug>/), else beside the file itself.
std::filesystem::path job_runs_root(const std::filesystem::path& job_file);

// Sets the five lastRun* members of the job file's object, keeping every other member and their order, and
// writes it back atomically. Fails (leaving the file untouched) when the file no longer holds a JSON object.
Status write_last_run(const std::filesystem::path& job_file, const std::string& at, int exit_code,
                      const std::optional<std::string>& error, const std::string& source, const std::string& status);

// "2026-12-13T16:40:00.123Z"
std::string utc_timestamp(std::chrono::system_clock::time_point at);

// Runs the job once. A file that is not a job fails (nothing is written); every other failure is an outcome.
Result<JobRunOutcome> run_job_once(const JobRunOptions& options);

}  // namespace lanterna::orchestrator_program
