/*
 * Parses a job file into `ScheduledJob` and writes a job back as JSON. Parsing runs the JSON
 * parser with `DuplicateKeyWatch` as its callback, so a file giving a known key twice is refused.
 * Each field is then read with a typed reader. A wrongly typed field, a missing required string or
 * a bad "run" object makes the whole file count as no job. Writing emits every known key, with
 * null for absent values.
 */
#include "scheduler/scheduled_job.h"

#include <array>
#include <functional>
#include <limits>
#include <set>

namespace lanterna {
namespace {

// These keys are watched for duplicates at the top level and inside "run"; unknown keys are
// neither watched nor read.
constexpr std::array<std::string_view, 17> kJobKeys = {
    "scopeId",      "timeoutSeconds", "slug",         "name",      "schedule",  "prompt",    "attachUrl",
    "run",          "source",         "workdir",      "createdAt", "updatedAt", "lastRunAt", "lastRunExitCode",
    "lastRunError", "lastRunSource",  "lastRunStatus"};
constexpr std::array<std::string_view, 14> kRunKeys = {"prompt",  "command",   "arguments", "files", "agent",
                                                       "model",   "variant",   "title",     "share", "continue",
                                                       "session", "runFormat", "attachUrl", "port"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& keys, const std::string& key) {
    for (auto k : keys)
        if (k == key) return true;
    return false;
}

// Finds known keys given twice, in the job object and in its "run" object.
struct DuplicateKeyWatch {
    // One entry per object being parsed: the keys seen so far, the key this object is the value
    // of, and the key most recently seen in it.
    struct Level {
        std::set<std::string> keys;
        std::string parent_key;
        std::string last_key;
    };
    std::vector<Level> levels;
    bool duplicate = false;

    // Returning true keeps every value, so the watch only observes and never changes what the
    // parser builds.
    bool operator()(int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: {
                // The parent is the enclosing object's last key, so the object under "run" gets
                // parent "run" at depth 2.
                std::string parent = levels.empty() ? std::string() : levels.back().last_key;
                levels.push_back({{}, parent, {}});
                break;
            }
            case Json::parse_event_t::object_end:
                if (!levels.empty()) levels.pop_back();
                break;
            case Json::parse_event_t::key: {
                if (levels.empty() || !parsed.is_string()) break;
                auto& level = levels.back();
                std::string key = parsed.get<std::string>();
                level.last_key = key;
                // Only depth 1 (the job) and depth 2 under "run" are checked. A repeated unknown
                // key, or a known key deeper down, is let through.
                bool watched = (levels.size() == 1 && is_one_of(kJobKeys, key)) ||
                               (levels.size() == 2 && level.parent_key == "run" && is_one_of(kRunKeys, key));
                if (watched && !level.keys.insert(key).second) duplicate = true;
                break;
            }
            default: break;
        }
        return true;
    }
};

// Each reader answers false when the value has the wrong type; absent and null give none.
bool read_string(const Json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool read_required(const Json& object, const char* key, std::string& out) {
    std::optional<std::string> value;
    auto it = object.find(key);
    // Unlike the optional readers, absent or null fails, so a required field must be a present
    // string.
    if (it == object.end() || it->is_null()) return false;
    if (!read_string(object, key, value) || !value) return false;
    out = *value;
    return true;
}

bool read_bool(const Json& object, const char* key, std::optional<bool>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

template <typename Int>
bool read_int(const Json& object, const char* key, std::optional<Int>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    // Unsigned is tested first because the parser stores non-negative integers as unsigned, and
    // values above the int64 range could not pass through the signed branch. A value outside Int's
    // range, or a float such as 30.0, fails instead of being narrowed.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return false;
        out = static_cast<Int>(v);
        return true;
    }
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
            return false;
        out = static_cast<Int>(v);
        return true;
    }
    return false;
}

bool read_strings(const Json& object, const char* key, std::optional<std::vector<std::string>>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    std::vector<std::string> values;
    for (const auto& item : *it) {
        // One non-string item fails the whole list.
        if (!item.is_string()) return false;
        values.push_back(item.get<std::string>());
    }
    out = std::move(values);
    return true;
}

bool read_run(const Json& object, std::optional<ScheduledJobRun>& out) {
    auto it = object.find("run");
    if (it == object.end() || it->is_null()) return true;
    // A "run" that is not an object, or any bad field in it, fails the whole job; the && chain
    // stops at the first failure.
    if (!it->is_object()) return false;
    const Json& r = *it;
    ScheduledJobRun run;
    bool ok = read_string(r, "prompt", run.prompt) && read_string(r, "command", run.command) &&
              read_string(r, "arguments", run.arguments) && read_strings(r, "files", run.files) &&
              read_string(r, "agent", run.agent) && read_string(r, "model", run.model) &&
              read_string(r, "variant", run.variant) && read_string(r, "title", run.title) &&
              read_bool(r, "share", run.share) && read_bool(r, "continue", run.continue_session) &&
              read_string(r, "session", run.session) && read_string(r, "runFormat", run.run_format) &&
              read_string(r, "attachUrl", run.attach_url) && read_int(r, "port", run.port);
    if (!ok) return false;
    out = std::move(run);
    return true;
}

template <typename T>
Json opt_json(const std::optional<T>& value) {
    // An empty optional becomes JSON null, so the output always carries the key.
    return value ? Json(*value) : Json(nullptr);
}

Json run_to_json(const ScheduledJobRun& run) {
    Json out = Json::object();
    out["prompt"] = opt_json(run.prompt);
    out["command"] = opt_json(run.command);
    out["arguments"] = opt_json(run.arguments);
    out["files"] = opt_json(run.files);
    out["agent"] = opt_json(run.agent);
    out["model"] = opt_json(run.model);
    out["variant"] = opt_json(run.variant);
    out["title"] = opt_json(run.title);
    out["share"] = opt_json(run.share);
    // `continue_session` is written under "continue", the key `read_run` reads it from.
    out["continue"] = opt_json(run.continue_session);
    out["session"] = opt_json(run.session);
    out["runFormat"] = opt_json(run.run_format);
    out["attachUrl"] = opt_json(run.attach_url);
    out["port"] = opt_json(run.port);
    return out;
}

}  // namespace

std::optional<ScheduledJob> parse_scheduled_job(std::string_view text) {
    DuplicateKeyWatch watch;
    // With allow_exceptions false, a syntax error gives a discarded value instead of throwing.
    Json value = Json::parse(text.begin(), text.end(), std::ref(watch), /*allow_exceptions=*/false);
    if (value.is_discarded() || watch.duplicate || !value.is_object()) return std::nullopt;
    ScheduledJob job;
    // slug, name, schedule and createdAt are required; the rest may be absent or null. `file` is
    // left unset here; the folder reader fills it in.
    bool ok = read_string(value, "scopeId", job.scope_id) && read_int(value, "timeoutSeconds", job.timeout_seconds) &&
              read_required(value, "slug", job.slug) && read_required(value, "name", job.name) &&
              read_required(value, "schedule", job.schedule) && read_string(value, "prompt", job.prompt) &&
              read_string(value, "attachUrl", job.attach_url) && read_run(value, job.run) &&
              read_string(value, "source", job.source) && read_string(value, "workdir", job.workdir) &&
              read_required(value, "createdAt", job.created_at) && read_string(value, "updatedAt", job.updated_at) &&
              read_string(value, "lastRunAt", job.last_run_at) &&
              read_int(value, "lastRunExitCode", job.last_run_exit_code) &&
              read_string(value, "lastRunError", job.last_run_error) &&
              read_string(value, "lastRunSource", job.last_run_source) &&
              read_string(value, "lastRunStatus", job.last_run_status);
    if (!ok) return std::nullopt;
    return job;
}

// Every key of kJobKeys is written, with absent ones and an absent `run` as null, so a parsed job
// written again carries the same key set.
Json scheduled_job_to_json(const ScheduledJob& job) {
    Json out = Json::object();
    out["scopeId"] = opt_json(job.scope_id);
    out["timeoutSeconds"] = opt_json(job.timeout_seconds);
    out["slug"] = job.slug;
    out["name"] = job.name;
    out["schedule"] = job.schedule;
    out["prompt"] = opt_json(job.prompt);
    out["attachUrl"] = opt_json(job.attach_url);
    out["run"] = job.run ? run_to_json(*job.run) : Json(nullptr);
    out["source"] = opt_json(job.source);
    out["workdir"] = opt_json(job.workdir);
    out["createdAt"] = job.created_at;
    out["updatedAt"] = opt_json(job.updated_at);
    out["lastRunAt"] = opt_json(job.last_run_at);
    out["lastRunExitCode"] = opt_json(job.last_run_exit_code);
    out["lastRunError"] = opt_json(job.last_run_error);
    out["lastRunSource"] = opt_json(job.last_run_source);
    out["lastRunStatus"] = opt_json(job.last_run_status);
    return out;
}

}  // namespace lanterna
