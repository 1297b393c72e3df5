/*
 * Checks and builds the JSON records of a workspace's scheduled jobs. check_members tests every
 * body member against the server-kept and editable key lists and their types. new_job_object and
 * patched_job_object then produce the object to write, and each result is confirmed by parsing it
 * back as a ScheduledJob. find_workspace_job and slug_for_name cover lookup and naming. The runner
 * helpers choose the external runner program, check that it can start, ask it to install a job's
 * timer and report {installed, active, reason}, while timer_backend probes `systemctl --user`.
 */
#include "quillion-server/scheduler_jobs.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <limits>
#include <system_error>

#include <unistd.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/process.h"
#include "scheduler/job_names.h"
#include "scheduler/job_store.h"
#include "scheduler/systemd_timer.h"

namespace lanterna::server_program {
namespace {

namespace fs = std::filesystem;

// The name and description limits are counted with char_count, the name after trimming; the slug
// limit is counted in bytes by slug_for_name.
constexpr std::size_t kMaxNameChars = 200;
constexpr std::size_t kMaxDescriptionChars = 2000;
constexpr std::size_t kMaxSlugChars = 80;

// Members the server sets itself; a caller may not.
constexpr std::array<std::string_view, 10> kServerKeys = {
    "scopeId",         "slug",         "source",        "createdAt",    "updatedAt", "lastRunAt",
    "lastRunExitCode", "lastRunError", "lastRunSource", "lastRunStatus"};
// Members a caller may set; `workdir` only to this workspace's own folder.
constexpr std::array<std::string_view, 8> kEditableKeys = {"name", "schedule",       "prompt",      "attachUrl",
                                                           "run",  "timeoutSeconds", "description", "workdir"};
// `run` members that must be strings; `attachUrl` must also be an http or https address.
constexpr std::array<std::string_view, 10> kRunStringKeys = {
    "prompt", "command", "arguments", "agent", "model", "variant", "title", "session", "runFormat", "attachUrl"};

// A linear scan, which is enough for these short fixed lists.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (auto k : keys)
        if (k == key) return true;
    return false;
}

// Every refusal built this way is a 400 with the code "invalid_request".
JobRefusal invalid(std::string message) { return JobRefusal{400, "invalid_request", std::move(message)}; }

std::optional<JobRefusal> check_string_or_null(const Json& value, std::string_view key) {
    if (!value.is_null() && !value.is_string()) return invalid(fmt::format("`{}` must be a string or null", key));
    return std::nullopt;
}

std::optional<JobRefusal> check_url(const Json& value, std::string_view key) {
    if (auto bad = check_string_or_null(value, key)) return bad;
    if (value.is_string()) {
        std::string text = trim(value.get<std::string>());
        if (!starts_with(text, "http://") && !starts_with(text, "https://"))
            return invalid(fmt::format("`{}` must be an http:// or https:// address", key));
    }
    return std::nullopt;
}

// The `run` members given in a body, checked against their types. Unknown members are refused so a typo is not
// kept silently.
std::optional<JobRefusal> check_run(const Json& run) {
    if (run.is_null()) return std::nullopt;
    if (!run.is_object()) return invalid("`run` must be an object or null");
    for (const auto& [key, value] : run.items()) {
        // Null members are skipped, so a patch may send null to remove a `run` member.
        if (value.is_null()) continue;
        if (one_of(kRunStringKeys, key)) {
            if (key == "attachUrl") {
                if (auto bad = check_url(value, "run.attachUrl")) return bad;
            } else if (!value.is_string()) {
                return invalid(fmt::format("`run.{}` must be a string", key));
            }
        } else if (key == "files") {
            // `strings` starts true for any array, so an empty list passes, while [1] or a lone
            // string is refused.
            bool strings = value.is_array();
            if (strings)
                for (const auto& item : value) strings = strings && item.is_string();
            if (!strings) return invalid("`run.files` must be a list of strings");
        } else if (key == "share" || key == "continue") {
            if (!value.is_boolean()) return invalid(fmt::format("`run.{}` must be true or false", key));
        } else if (key == "port") {
            // Only a non-negative integer passes, so negative and fractional ports are refused;
            // the bound is the largest 32-bit unsigned value.
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
                return invalid("`run.port` must be a whole number from 0 to 4294967295");
        } else {
            return invalid(fmt::format("`run.{}` is not a member of a job's run", key));
        }
    }
    return std::nullopt;
}

// Every member of a create or patch body: known, editable, and of its type.
std::optional<JobRefusal> check_members(const Json& body, const ServedWorkspace& workspace) {
    // A server-kept key is tested before the editable list, so "slug" is refused as kept by the
    // server rather than as unknown. The check stops at the first bad member. It does not require
    // `name` or `schedule`; creators check for those themselves.
    for (const auto& [key, value] : body.items()) {
        if (one_of(kServerKeys, key)) return invalid(fmt::format("`{}` is kept by the server and cannot be set", key));
        if (!one_of(kEditableKeys, key)) return invalid(fmt::format("`{}` is not a member of a job", key));
        if (key == "name") {
            if (!value.is_string() || trim(value.get<std::string>()).empty()) return invalid("`name` is required");
            if (char_count(trim(value.get<std::string>())) > kMaxNameChars)
                return invalid(fmt::format("`name` is longer than {} characters", kMaxNameChars));
        } else if (key == "schedule") {
            if (!value.is_string() || trim(value.get<std::string>()).empty()) return invalid("`schedule` is required");
            // The schedule is converted only to prove that it can be timetabled; the result is
            // dropped, and the job keeps the cron text.
            auto calendar = cron_to_on_calendar(trim(value.get<std::string>()));
            if (!calendar)
                return JobRefusal{400, "invalid_schedule",
                                  fmt::format("`schedule` \"{}\" cannot be kept: {}", trim(value.get<std::string>()),
                                              calendar.error())};
        } else if (key == "prompt") {
            if (auto bad = check_string_or_null(value, key)) return bad;
        } else if (key == "description") {
            if (auto bad = check_string_or_null(value, key)) return bad;
            if (value.is_string() && char_count(value.get<std::string>()) > kMaxDescriptionChars)
                return invalid(fmt::format("`description` is longer than {} characters", kMaxDescriptionChars));
        } else if (key == "attachUrl") {
            if (auto bad = check_url(value, key)) return bad;
        } else if (key == "timeoutSeconds") {
            // An integer from 1 to the largest 32-bit signed value, or null; 0 and 1.5 are both
            // refused.
            if (!value.is_null() && (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
                                     value.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()))
                return invalid("`timeoutSeconds` must be a whole number of seconds from 1 to 2147483647, or null");
        } else if (key == "run") {
            if (auto bad = check_run(value)) return bad;
        } else if (key == "workdir") {
            // A null workdir is accepted, and the loop moves on to the next member; neither
            // builder writes the caller's workdir.
            if (value.is_null()) continue;
            if (!value.is_string()) return invalid("`workdir` must be a string");
            // Both sides go through normalize_scope_path before they are compared.
            if (normalize_scope_path(value.get<std::string>()) != normalize_scope_path(workspace.directory))
                return invalid(fmt::format("`workdir` must be this workspace's folder ({})", workspace.directory));
        }
    }
    return std::nullopt;
}

bool non_blank_string(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && !trim(it->get<std::string>()).empty();
}

// At least one of the top-level prompt, run.prompt or run.command must be a non-blank string. A
// blank `prompt` beside a run with the command "ls" passes.
std::optional<JobRefusal> check_has_work(const Json& job) {
    bool has = non_blank_string(job, "prompt");
    if (auto run = job.find("run"); run != job.end() && run->is_object())
        has = has || non_blank_string(*run, "prompt") || non_blank_string(*run, "command");
    if (!has) return invalid("a job needs a `prompt` or a `run` with a prompt or a command");
    return std::nullopt;
}

// Strings are trimmed; every other value, null included, is returned unchanged.
Json trimmed(const Json& value) { return value.is_string() ? Json(trim(value.get<std::string>())) : value; }

}  // namespace

std::string scheduler_scope_id(const ServedWorkspace& workspace) { return workspace.id; }

Result<fs::path> scheduler_jobs_dir(const ServedWorkspace& workspace) {
    TRY(auto dirs, scheduler_dirs());
    return dirs.scopes_root / scheduler_scope_id(workspace) / "jobs";
}

Result<std::vector<ScheduledJob>> workspace_jobs(const ServedWorkspace& workspace) {
    return read_all_jobs(workspace.directory);
}

// Three passes, each run through to the end before the next starts: exact slug, then the key's
// slug form, then the lower-cased name. A job whose slug is "daily" therefore wins over another
// job named "Daily". A blank key finds nothing, and an empty slug form skips the second pass.
const ScheduledJob* find_workspace_job(const std::vector<ScheduledJob>& jobs, std::string_view key) {
    std::string wanted = trim(key);
    if (wanted.empty()) return nullptr;
    for (const auto& job : jobs)
        if (job.slug == wanted) return &job;
    std::string form = job_slug_form(wanted);
    if (!form.empty())
        for (const auto& job : jobs)
            if (job.slug == form) return &job;
    std::string lower = to_lower_unicode(wanted);
    for (const auto& job : jobs)
        if (to_lower_unicode(job.name) == lower) return &job;
    return nullptr;
}

// Reads the job file again because the description is not part of scheduled_job_to_json's output.
// A file that is missing, cannot be parsed or is not an object just leaves the description out.
Json job_answer(const ScheduledJob& job) {
    Json out = scheduled_job_to_json(job);
    if (auto text = read_file(job.file)) {
        auto parsed = parse_json(*text);
        if (parsed && parsed->is_object()) {
            auto it = parsed->find("description");
            if (it != parsed->end() && it->is_string()) out["description"] = *it;
        }
    }
    return out;
}

// UTC with milliseconds: 1500 gives "1970-01-01T00:00:01.500Z".
std::string job_time_text(std::int64_t unix_ms) {
    std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(unix_ms % 1000));
}

// Cut to 80 bytes, and then hyphens left at the end by the cut are removed. A name with an empty
// slug form gets "job-" and the first 10 hex digits of its trimmed name's SHA-256, so the same
// name always gives the same slug.
std::string slug_for_name(std::string_view name) {
    std::string slug = job_slug_form(name);
    if (slug.size() > kMaxSlugChars) {
        slug.resize(kMaxSlugChars);
        while (!slug.empty() && slug.back() == '-') slug.pop_back();
    }
    if (slug.empty()) slug = "job-" + sha256_hex(trim(name)).substr(0, 10);
    return slug;
}

// The body is checked first, then the presence of `name` and `schedule`, then that the job has
// work. The draft is parsed as a ScheduledJob and written back out, so the result carries that
// serializer's key order and values. The description is appended afterwards because the job type
// does not carry it.
JobChecked<Json> new_job_object(const Json& body, const ServedWorkspace& workspace, const std::string& slug,
                                const std::string& created_at) {
    if (auto bad = check_members(body, workspace)) return *bad;
    if (!body.contains("name")) return invalid("`name` is required");
    if (!body.contains("schedule")) return invalid("`schedule` is required");
    if (auto bad = check_has_work(body)) return *bad;

    Json draft = Json::object();
    draft["scopeId"] = scheduler_scope_id(workspace);
    draft["timeoutSeconds"] = body.value("timeoutSeconds", Json(nullptr));
    draft["slug"] = slug;
    draft["name"] = trimmed(body["name"]);
    draft["schedule"] = trimmed(body["schedule"]);
    draft["prompt"] = body.value("prompt", Json(nullptr));
    draft["attachUrl"] = trimmed(body.value("attachUrl", Json(nullptr)));
    Json run = body.value("run", Json(nullptr));
    // Null members of `run` are removed, so they are not written to the file.
    if (run.is_object())
        for (auto it = run.begin(); it != run.end();) it = it->is_null() ? run.erase(it) : std::next(it);
    draft["run"] = run;
    draft["source"] = "quillion-server";
    // Always the workspace folder; any `workdir` the body gives was only checked against it.
    draft["workdir"] = workspace.directory;
    draft["createdAt"] = created_at;
    auto job = parse_scheduled_job(to_compact_json(draft));
    // Reported as 500 because the body has already passed every check, so the failure lies in
    // forming the record.
    if (!job) return JobRefusal{500, "storage_error", "the job record could not be formed"};
    Json out = scheduled_job_to_json(*job);
    if (body.contains("description") && body["description"].is_string()) out["description"] = body["description"];
    return out;
}

// `file_object` is taken by value, and the changed copy is returned. A `run` of null falls through
// to the general branch and clears the whole run, while an object merges member by member.
JobChecked<Json> patched_job_object(Json file_object, const Json& body, const ServedWorkspace& workspace,
                                    const std::string& updated_at, bool& schedule_changed) {
    schedule_changed = false;
    if (auto bad = check_members(body, workspace)) return *bad;
    for (const auto& [key, value] : body.items()) {
        if (key == "workdir") continue;  // checked to be the folder it already is
        if (key == "run" && value.is_object()) {
            Json& run = file_object["run"];
            if (!run.is_object()) run = Json::object();
            for (const auto& [member, given] : value.items()) {
                if (given.is_null())
                    run.erase(member);
                else
                    run[member] = given;
            }
            continue;
        }
        // `schedule_changed` compares the trimmed value with the stored one. With a stored "0 9 *
        // * *" and a body of " 0 9 * * * ", it stays false.
        Json next = (key == "name" || key == "schedule" || key == "attachUrl") ? trimmed(value) : value;
        if (key == "schedule" && file_object.value("schedule", Json()) != next) schedule_changed = true;
        file_object[key] = next;
    }
    // `updatedAt` is set even when the body changes nothing.
    file_object["updatedAt"] = updated_at;
    // Checked on the merged result, so a patch that blanks the prompt of a job whose run has no
    // command is refused.
    if (auto bad = check_has_work(file_object)) return *bad;
    // Each member passed its own check, but the merged file would not parse as a job, hence 409
    // rather than 400.
    if (!parse_scheduled_job(to_compact_json(file_object)))
        return JobRefusal{409, "invalid_job_file", "the job file would no longer be a job after this change"};
    return file_object;
}

// The configured command is split on whitespace with no quoting, so a blank setting falls back to
// the default. When /proc/self/exe cannot be read, the default is the bare name
// "quillion-orchestrator", which runner_available then treats as found on PATH.
RunnerCommand scheduler_runner(const ServerConfig& config) {
    if (config.scheduler_runner_command) {
        auto words = split_whitespace(*config.scheduler_runner_command);
        if (!words.empty()) return {std::move(words), "environment"};
    }
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    fs::path folder = ec ? fs::path() : self.parent_path();
    return {{(folder / "quillion-orchestrator").string()}, "default"};
}

bool runner_available(const RunnerCommand& runner) {
    if (runner.words.empty()) return false;
    const std::string& program = runner.words.front();
    // A bare program name is accepted without searching PATH.
    if (program.find('/') == std::string::npos) return true;  // looked up on PATH when it runs
    return ::access(program.c_str(), X_OK) == 0;
}

// The runner's own words come first and the install arguments follow. With the words ["python3",
// "runner.py"], it runs python3 runner.py job install --job-file F, limited to 60 seconds.
Json install_job_timer(const RunnerCommand& runner, const fs::path& job_file) {
    Json timer = Json::object();
    timer["installed"] = false;
    timer["active"] = false;
    timer["reason"] = nullptr;
    SpawnOptions options;
    options.program = runner.words.front();
    options.args.assign(runner.words.begin() + 1, runner.words.end());
    for (const char* word : {"job", "install", "--job-file"}) options.args.emplace_back(word);
    options.args.push_back(job_file.string());
    auto ran = run_process(options, std::chrono::seconds(60));
    if (!ran) {
        timer["reason"] = fmt::format("the runner {} could not start: {}", options.program, ran.error());
        return timer;
    }
    std::string out = trim(ran->stdout_bytes);
    if (ran->success()) {
        // The answer is the last line that is a JSON object.
        auto last = out.rfind('\n');
        // Only the last line of the trimmed output is parsed, so log lines printed before it are
        // ignored.
        auto parsed = parse_json(last == std::string::npos ? out : std::string_view(out).substr(last + 1));
        if (parsed && parsed->is_object()) {
            timer["installed"] = parsed->value("installed", false);
            timer["active"] = parsed->value("active", false);
            if (auto it = parsed->find("reason"); it != parsed->end() && it->is_string()) timer["reason"] = *it;
            return timer;
        }
        timer["reason"] = "the runner's answer to `job install` is not JSON";
        return timer;
    }
    // On failure, stderr and stdout are joined. When both are empty, the exit code or signal is
    // described instead, and only the last 2000 characters are kept.
    std::string said = trim(ran->stderr_bytes + "\n" + out);
    timer["reason"] = keep_last_chars(
        said.empty() ? describe_termination(ProcessEvent{ProcessEventKind::Terminated, {}, ran->exit_code, ran->signal})
                     : said,
        2000);
    return timer;
}

// Runs `systemctl --user show-environment` with a 5-second limit. A successful run means
// "systemd"; otherwise the reason is the last 500 characters of stderr or a fixed sentence.
TimerBackend timer_backend() {
    SpawnOptions options;
    options.program = "systemctl";
    options.args = {"--user", "show-environment"};
    auto ran = run_process(options, std::chrono::seconds(5));
    if (!ran) return {"none", "systemctl is not available: " + ran.error()};
    if (ran->success()) return {"systemd", std::nullopt};
    std::string said = trim(ran->stderr_bytes);
    return {"none", said.empty() ? std::string("no user service manager answers") : keep_last_chars(said, 500)};
}

}  // namespace lanterna::server_program
