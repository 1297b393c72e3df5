/*
 * Runs one scheduled job once. It reads and checks the job file, builds either a command or a
 * prompt request, then attaches to the engine named by the job's attach URL or starts a private
 * engine for this run. It then reuses or creates a session and sends the request within the job's
 * time limit. The local `fail` helper fills in the outcome, and each later step checks
 * `outcome.error` first, so at most one failure is recorded. Every path then stops any engine it
 * started, writes a log file, appends a JSON record to the runs file and updates the job file's
 * lastRun fields.
 */
#include "quillion-orchestrator/job_run.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <ctime>

#include "common/engine.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/files.h"
#include "core/text.h"
#include "engine/engine_credentials.h"
#include "engine/engine_launch.h"
#include "engine/engine_resolution.h"
#include "paths/paths.h"
#include "platform/process.h"
#include "scheduler/job_names.h"
#include "scheduler/scheduled_job.h"

namespace lanterna::orchestrator_program {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns the first of a and b that is present and not blank, trimmed; an empty string tells
// callers that neither was given.
std::string first_non_blank(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a && !is_blank(*a)) return trim(*a);
    if (b && !is_blank(*b)) return trim(*b);
    return {};
}

// A blank value counts as unset, so an exported but empty variable lets the caller move on to its
// next fallback, as the password and username lookups below do.
std::optional<std::string> env_non_blank(const char* name) {
    auto v = env_var(name);
    if (v && !is_blank(*v)) return v;
    return std::nullopt;
}

// {"providerID", "modelID"} from "provider/model"; none for anything else.
std::optional<Json> model_ref(const std::optional<std::string>& model) {
    if (!model) return std::nullopt;
    std::string text = trim(*model);
    auto slash = text.find('/');
    // Splits only at the first slash: "openai/gpt-4" gives providerID "openai" and modelID
    // "gpt-4", and "a/b/c" gives modelID "b/c"; "/x", "x/" and "x" give none.
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return std::nullopt;
    return Json{{"providerID", text.substr(0, slash)}, {"modelID", text.substr(slash + 1)}};
}

// The engine's account of a turn that went wrong: `info.error` of the assistant message.
std::optional<std::string> turn_error(const Json& message) {
    if (!message.is_object() || !message.contains("info") || !message["info"].is_object()) return std::nullopt;
    const Json& info = message["info"];
    auto it = info.find("error");
    if (it == info.end() || it->is_null()) return std::nullopt;
    const Json& error = *it;
    // The order of preference is a string `data.message`, then a string `name`, and otherwise the
    // whole error as compact JSON, which also covers errors that are not objects.
    if (error.is_object()) {
        if (error.contains("data") && error["data"].is_object() && error["data"].contains("message") &&
            error["data"]["message"].is_string())
            return error["data"]["message"].get<std::string>();
        if (error.contains("name") && error["name"].is_string()) return error["name"].get<std::string>();
    }
    return to_compact_json(error);
}

std::string file_stamp(std::chrono::system_clock::time_point at) {
    std::string stamp = utc_timestamp(at);
    // Colons become dashes so the stamp can be used as a file name, e.g. "12:30:05" turns into
    // "12-30-05".
    for (char& c : stamp)
        if (c == ':') c = '-';
    return stamp;
}

// An engine we start for this run alone, stopped when the run ends.
struct OwnEngine {
    SpawnedProcess process;
    // The engine's stdout and stderr, cut by `drain` to the last 64 KiB; it feeds the start-up
    // error message and the run log.
    std::string output;

    // Takes only the events already queued (a wait of 0ms), so it never blocks the health wait
    // that calls it through `ended`.
    void drain() {
        while (auto event = process.events.next_for(0ms)) {
            if (event->kind == ProcessEventKind::Stdout || event->kind == ProcessEventKind::Stderr)
                output += event->data;
        }
        if (output.size() > 64 * 1024) output = output.substr(output.size() - 64 * 1024);
    }
    // Serves as the abort check for the health wait: none while the child runs, otherwise a
    // message with at most the last 1200 characters of output.
    std::optional<std::string> ended() {
        drain();
        if (process.events.ended() || process.child.exited())
            return fmt::format("the engine exited while starting: {}", trim(keep_last_chars(output, 1200)));
        return std::nullopt;
    }
    // The kill result is ignored; output keeps being collected in 100ms waits for up to 3s, until
    // the event stream ends, so the engine's last words reach the log.
    void stop() {
        (void)process.child.kill();
        auto until = Clock::now() + 3s;
        while (!process.events.ended() && Clock::now() < until) {
            if (auto event = process.events.next_for(100ms);
                event && (event->kind == ProcessEventKind::Stdout || event->kind == ProcessEventKind::Stderr))
                output += event->data;
        }
    }
};

// The order is the explicit option, then QUILLION_SCHEDULER_OPENCODE_PATH, then `resolve_engine`
// over the resource and executable folders; the error text comes from `engine_not_found_message`.
Result<std::string> engine_program(const JobRunOptions& options) {
    if (options.opencode_bin && !is_blank(*options.opencode_bin)) return trim(*options.opencode_bin);
    if (auto configured = env_non_blank("QUILLION_SCHEDULER_OPENCODE_PATH")) return trim(*configured);
    auto resolution = resolve_engine(true, resource_dir(), exe_dir());
    if (!resolution.path) return make_error(engine_not_found_message(resolution));
    return resolution.path->string();
}

// Starts the engine on a free port with the username "opencode" and a newly generated password.
// The endpoint is filled in before the health wait so that the wait can reach the engine. If the
// engine is not healthy within `engine_start_timeout`, or exits first, it is stopped and an error
// is returned.
Result<OwnEngine> start_own_engine(const JobRunOptions& options, const std::string& workdir,
                                   sidecar::EngineEndpoint& endpoint) {
    TRY(auto program, engine_program(options));
    TRY(auto port, free_port());
    EngineServe launch;
    launch.program = program;
    launch.port = port;
    launch.workdir = workdir;
    launch.username = "opencode";
    launch.password = generate_engine_credential();
    TRY(launch.user_env, engine_user_env(dev_mode()));
    // A timer starts this program, not Lanterna: the engine needs the PATH Lanterna would give it.
    launch.path = enriched_path(sidecar_dirs());
    auto spawned = spawn_process(engine_serve_options(launch));
    if (!spawned) return make_error(fmt::format("Failed to start the engine {}: {}", program, spawned.error()));
    OwnEngine engine{std::move(spawned).value(), {}};
    endpoint = {fmt::format("http://127.0.0.1:{}", port), launch.username, launch.password};
    // The lambda ends the wait early with the engine's own output when the process dies during
    // start-up.
    auto healthy = sidecar::wait_engine_healthy(endpoint, options.engine_start_timeout, [&] { return engine.ended(); });
    if (!healthy) {
        engine.stop();
        return make_error(healthy.error());
    }
    return engine;
}

struct JobRequest {
    // Selects `client.command` over `client.prompt`; `body` is the JSON sent to whichever of the
    // two is called.
    bool is_command = false;
    Json body;
};

// A non-blank run.command wins over any prompt. A command's model is passed as a trimmed string. A
// prompt's model becomes a providerID/modelID object and is dropped when it is not in
// "provider/model" form. Arguments default to "".
Result<JobRequest> job_request(const ScheduledJob& job) {
    ScheduledJobRun run = job.run.value_or(ScheduledJobRun{});
    JobRequest request;
    std::string command = run.command ? trim(*run.command) : std::string();
    if (!command.empty()) {
        request.is_command = true;
        request.body = Json::object();
        // "/review" and "review" name the same command.
        if (command.front() == '/') command.erase(0, 1);
        request.body["command"] = command;
        request.body["arguments"] = run.arguments.value_or("");
        if (run.agent && !is_blank(*run.agent)) request.body["agent"] = trim(*run.agent);
        if (run.model && !is_blank(*run.model)) request.body["model"] = trim(*run.model);
        if (run.variant && !is_blank(*run.variant)) request.body["variant"] = trim(*run.variant);
        return request;
    }
    // run.prompt wins over the job-level prompt.
    std::string prompt = first_non_blank(run.prompt, job.prompt);
    if (prompt.empty()) return make_error("the job has neither a prompt nor a command to run");
    request.body = sidecar::text_prompt(prompt);
    if (auto model = model_ref(run.model)) request.body["model"] = *model;
    if (run.agent && !is_blank(*run.agent)) request.body["agent"] = trim(*run.agent);
    if (run.variant && !is_blank(*run.variant)) request.body["variant"] = trim(*run.variant);
    return request;
}

// "scheme://host:port" in lower case with the scheme's port filled in; none for what is not a plain http(s) URL
// (user info included, so "http://engine@elsewhere" never passes for the engine).
std::optional<std::string> url_origin(std::string_view url) {
    std::string text = to_lower_ascii(trim(url));
    auto scheme_end = text.find("://");
    if (scheme_end == std::string::npos) return std::nullopt;
    std::string scheme = text.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string authority = text.substr(scheme_end + 3);
    // The authority ends at the first path, query, fragment or backslash character.
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    auto colon = authority.rfind(':');
    // An authority ending in ']' is a bracketed IPv6 address without a port: the colon found is
    // inside the brackets, so the default port is added.
    if (colon == std::string::npos || authority.back() == ']') authority += scheme == "http" ? ":80" : ":443";
    return scheme + "://" + authority;
}

// The engine's credentials go only to the engine they belong to: the one the server that started this run
// named, never to whatever a job's attach URL points at.
bool attach_is_own_engine(const std::string& attach) {
    // False when QUILLION_OPENCODE_BASE_URL is unset or blank, or when either side is not a plain
    // http(s) URL, so credentials are withheld in each of those cases.
    auto own = env_non_blank("QUILLION_OPENCODE_BASE_URL");
    auto own_origin = own ? url_origin(*own) : std::nullopt;
    auto attach_origin = url_origin(attach);
    return own_origin && attach_origin && *own_origin == *attach_origin;
}

// Run records and logs quote the agent's replies: owner-only, like every other file here.
void append_line(const std::filesystem::path& file, const std::string& line) {
    // Nothing is written when the folder cannot be created, and append errors are dropped, so
    // recording a run never turns into an error result.
    if (create_private_dirs(file.parent_path())) (void)append_private_file(file, line + "\n");
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point at) {
    // The seconds go to gmtime_r and the milliseconds are appended separately; for example, 1500
    // ms past a whole second prints as ":01.500Z".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// For ".../jobs/x.json" this returns "...", so runs and logs sit beside the jobs folder; any other
// job file uses its own folder.
std::filesystem::path job_runs_root(const std::filesystem::path& job_file) {
    auto folder = job_file.parent_path();
    if (folder.filename() == "jobs") return folder.parent_path();
    return folder;
}

Status write_last_run(const std::filesystem::path& job_file, const std::string& at, int exit_code,
                      const std::optional<std::string>& error, const std::string& source, const std::string& status) {
    // Read again: the scheduler may have edited the job while it ran; only our five members change.
    TRY(auto text, read_file(job_file));
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object())
        return make_error(fmt::format("Failed to update {}: it no longer holds a job", job_file.string()));
    Json job = std::move(parsed).value();
    job["lastRunAt"] = at;
    job["lastRunExitCode"] = exit_code;
    job["lastRunError"] = json_opt(error);
    job["lastRunSource"] = source;
    job["lastRunStatus"] = status;
    // Keeps a trailing newline if the file had one, keeps the file's permission bits (0644 if stat
    // fails) and replaces the file atomically.
    std::string out = to_pretty_json(job);
    if (ends_with(text, "\n")) out += "\n";
    struct stat st {};
    auto mode =
        ::stat(job_file.c_str(), &st) == 0 ? std::filesystem::perms(st.st_mode & 07777) : std::filesystem::perms(0644);
    auto written = write_file_atomic(job_file, out, mode);
    if (!written) return make_error(fmt::format("Failed to update {}: {}", job_file.string(), written.error()));
    return ok_status();
}

Result<JobRunOutcome> run_job_once(const JobRunOptions& options) {
    const auto& file = options.job_file;
    auto text = read_file(file);
    if (!text) return make_error(fmt::format("Failed to read job file {}: {}", file.string(), text.error()));
    // Parsed as plain JSON first only to report the syntax error itself; parse_scheduled_job then
    // checks the job's shape.
    auto json = parse_json(*text);
    if (!json) return make_error(fmt::format("{} is not a job file: {}", file.string(), json.error()));
    auto parsed = parse_scheduled_job(*text);
    if (!parsed)
        return make_error(fmt::format(
            "{} is not a job file: it needs the strings slug, name, schedule and createdAt, every other known key "
            "with its own type, and no key twice",
            file.string()));
    ScheduledJob job = std::move(parsed).value();

    auto started_wall = std::chrono::system_clock::now();
    auto started = Clock::now();
    // The slug names the run files only when it is a plain file component; otherwise the job
    // file's own stem is used.
    std::string stem = is_plain_file_component(job.slug) ? job.slug : file.stem().string();
    auto root = job_runs_root(file);
    JobRunOutcome outcome;
    outcome.record_file = root / "runs" / (stem + ".jsonl");
    outcome.log_file = root / "logs" / stem / (file_stamp(started_wall) + ".log");

    std::string log = fmt::format("job {} ({}) started {} source={}\n", job.name, job.slug, utc_timestamp(started_wall),
                                  options.source);
    std::string workdir = job.workdir && !is_blank(*job.workdir) ? trim(*job.workdir) : std::string();
    if (workdir.empty()) {
        auto home = home_dir();
        // A missing or blank workdir falls back to the home folder, then to the current folder.
        workdir = home ? home->string() : std::filesystem::current_path().string();
    }
    // An attach URL under run wins over the job-level one; an empty result means this run starts
    // its own engine.
    std::string attach = first_non_blank(job.run ? job.run->attach_url : std::nullopt, job.attach_url);
    // A missing or non-positive timeout uses default_timeout. The deadline is taken from the
    // steady clock at start, so engine start-up and session creation count against the limit.
    int limit_seconds = job.timeout_seconds && *job.timeout_seconds > 0
                            ? *job.timeout_seconds
                            : static_cast<int>(options.default_timeout.count());
    auto deadline = started + std::chrono::seconds(limit_seconds);
    std::string engine_kind = attach.empty() ? "own" : "attached";

    auto fail = [&](std::string status, int code, std::string error) {
        outcome.status = std::move(status);
        outcome.exit_code = code;
        outcome.error = std::move(error);
    };

    std::optional<OwnEngine> own;
    sidecar::EngineEndpoint endpoint;
    auto request = job_request(job);
    if (!request) {
        fail("error", kJobExitError, request.error());
    } else if (!std::filesystem::is_directory(workdir)) {
        fail("error", kJobExitError, fmt::format("the job's workdir {} is not a folder", workdir));
    } else {
        if (!attach.empty()) {
            while (!attach.empty() && attach.back() == '/') attach.pop_back();
            endpoint.base_url = attach;
            if (attach_is_own_engine(attach)) {
                endpoint.password = env_non_blank("QUILLION_OPENCODE_PASSWORD");
                if (!endpoint.password) endpoint.password = env_non_blank("OPENCODE_SERVER_PASSWORD");
                endpoint.username = env_non_blank("QUILLION_OPENCODE_USERNAME");
                if (!endpoint.username) endpoint.username = env_non_blank("OPENCODE_SERVER_USERNAME");
                // A password without a username gets "opencode", the same name given to engines
                // this program starts.
                if (endpoint.password && !endpoint.username) endpoint.username = "opencode";
                log += fmt::format("attaching to the engine at {}\n", attach);
            } else {
                log += fmt::format("attaching to the engine at {} without credentials (not this server's engine)\n",
                                   attach);
            }
        } else {
            auto started_engine = start_own_engine(options, workdir, endpoint);
            if (started_engine) {
                own = std::move(started_engine).value();
                log += fmt::format("started an engine at {}\n", endpoint.base_url);
            } else {
                fail("error", kJobExitError, "Failed to start the engine: " + started_engine.error());
            }
        }
        if (!outcome.error) {
            sidecar::EngineClient client(endpoint);
            std::optional<std::string> title;
            if (job.run && job.run->title && !is_blank(*job.run->title))
                title = trim(*job.run->title);
            else
                title = job.name;
            // A session named in run.session is reused; only without one is a new session created
            // with the title.
            Result<std::string> session = make_error("no session");
            if (job.run && job.run->session && !is_blank(*job.run->session))
                session = trim(*job.run->session);
            else
                session = client.create_session(workdir, title);
            if (!session) {
                fail("error", kJobExitError, session.error());
            } else {
                outcome.session_id = *session;
                auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                // Clamped to at least 1ms, so a deadline that has already passed still sends the
                // request with a positive timeout.
                if (remaining < 1ms) remaining = 1ms;
                auto answer = request->is_command ? client.command(*session, workdir, request->body, remaining)
                                                  : client.prompt(*session, workdir, request->body, remaining);
                // A failed answer counts as a timeout only when it ends within 50ms of the
                // deadline; the session is then aborted, and a failed abort is only logged.
                if (!answer && Clock::now() >= deadline - 50ms) {
                    auto aborted = client.abort(*session, workdir);
                    log += aborted
                               ? std::string("time limit reached: session aborted\n")
                               : fmt::format("time limit reached; aborting the session failed: {}\n", aborted.error());
                    fail("timeout", kJobExitTimeout,
                         fmt::format("the job did not finish within its time limit of {}s", limit_seconds));
                } else if (!answer) {
                    fail("error", kJobExitError, answer.error());
                } else if (auto error = turn_error(*answer)) {
                    log += sidecar::reply_text(*answer) + "\n";
                    fail("failed", kJobExitFailed, "the engine reported an error: " + *error);
                } else {
                    log += "--- reply ---\n" + sidecar::reply_text(*answer) + "\n";
                    outcome.status = "success";
                    outcome.exit_code = kJobExitSuccess;
                }
            }
        }
    }
    // Reached on every path after the request, so an engine started for this run is always
    // stopped; its output is made valid UTF-8 for the log.
    if (own) {
        own->stop();
        log += "--- engine output ---\n" + to_valid_utf8(own->output) + "\n";
    }
    if (outcome.error) log += "error: " + *outcome.error + "\n";

    auto finished_wall = std::chrono::system_clock::now();
    log +=
        fmt::format("finished {} status={} exit={}\n", utc_timestamp(finished_wall), outcome.status, outcome.exit_code);
    // The log is written in one piece at the end, owner-only; a write failure is ignored.
    if (create_private_dirs(outcome.log_file.parent_path()))
        (void)write_file_atomic(outcome.log_file, log, std::filesystem::perms(0600));

    Json record = Json::object();
    record["runId"] = uuid_v4();
    record["slug"] = job.slug;
    record["source"] = options.source;
    record["startedAt"] = utc_timestamp(started_wall);
    record["finishedAt"] = utc_timestamp(finished_wall);
    // Measured on the steady clock, so the duration is not affected by wall-clock changes, unlike
    // startedAt and finishedAt.
    record["durationMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    record["status"] = outcome.status;
    record["exitCode"] = outcome.exit_code;
    record["error"] = json_opt(outcome.error);
    record["sessionId"] = json_opt(outcome.session_id);
    record["engine"] = engine_kind;
    record["workdir"] = workdir;
    record["log"] = outcome.log_file.string();
    append_line(outcome.record_file, to_compact_json(record));
    outcome.record = record;

    // Of the three outputs, only a failure in this job file update turns into an error result; the
    // log and record writes are best-effort.
    auto written = write_last_run(file, utc_timestamp(finished_wall), outcome.exit_code, outcome.error, options.source,
                                  outcome.status);
    if (!written) return make_error(written.error());
    return outcome;
}

}  // namespace lanterna::orchestrator_program
