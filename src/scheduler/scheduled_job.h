#pragma once
// A scheduled job as the outside scheduler writes it: one JSON file per job.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace lanterna {

struct ScheduledJobRun {
    std::optional<std::string> prompt;
    std::optional<std::string> command;
    std::optional<std::string> arguments;
    std::optional<std::vector<std::string>> files;
    std::optional<std::string> agent;
    std::optional<std::string> model;
    std::optional<std::string> variant;
    std::optional<std::string> title;
    std::optional<bool> share;
    std::optional<bool> continue_session;  // key "continue"
    std::optional<std::string> session;
    std::optional<std::string> run_format;
    std::optional<std::string> attach_url;
    std::optional<std::uint32_t> port;
};

struct ScheduledJob {
    std::optional<std::string> scope_id;
    std::optional<std::int32_t> timeout_seconds;
    std::string slug;
    std::string name;
    std::string schedule;
    std::optional<std::string> prompt;
    std::optional<std::string> attach_url;
    std::optional<ScheduledJobRun> run;
    std::optional<std::string> source;
    std::optional<std::string> workdir;
    std::string created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> last_run_at;
    std::optional<std::int32_t> last_run_exit_code;
    std::optional<std::string> last_run_error;
    std::optional<std::string> last_run_source;
    std::optional<std::string> last_run_status;

    std::filesystem::path file;  // where it was read from; never written out
};

// None when the text is not a job: not JSON, not an object, a required key missing, a wrong type,
// or a known key given twice.
std::optional<ScheduledJob> parse_scheduled_job(std::string_view text);

// All 17 keys in order (and all 14 of `run`), null for absent values.
Json scheduled_job_to_json(const ScheduledJob& job);

}  // namespace lanterna
