/*
 * Runs scheduled jobs on demand and keeps their history in the scheduler_runs table. start_job_run
 * reserves the workspace and slug in an in-process set, writes a header to the job's log, spawns
 * the runner and inserts a running row. A detached watch_run thread then copies the runner's
 * output into the log and, at the end, writes status, error, session and reply to the row before
 * freeing the reservation. import_timer_runs copies runs the runner recorded in its own runs
 * files. job_run_active, list_job_runs and latest_workspace_run first call settle_unwatched_runs,
 * which holds the database mutex before the active-runs mutex.
 */
#include "quillion-server/scheduler_runs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/process.h"
#include "quillion-server/api.h"

namespace lanterna::server_program {
namespace {

namespace fs = std::filesystem;

// A job's log is cut back to its last 2 MiB once it passes 4 MiB; one run adds at most 1 MiB of output.
constexpr std::uintmax_t kLogTrimAt = 4u << 20;
// Besides the log, kLogKeep also bounds how much of a runner's runs file import_timer_runs reads:
// its last 2 MiB.
constexpr std::size_t kLogKeep = 2u << 20;
constexpr std::size_t kRunOutputMax = 1u << 20;
// An error text taken from the runner's stderr keeps its last 2000 characters.
constexpr std::size_t kErrorChars = 2000;
// A reply stored with a run is clipped to 16000 bytes.
constexpr std::size_t kReplyBytes = 16000;

// The runs this process watches. Never destroyed: watcher threads may outlive the server's shutdown.
struct ActiveRuns {
    // Guards keys; settle_unwatched_runs takes it while already holding the database mutex.
    std::mutex mutex;
    // One entry per job with a run this process started and still follows: added by start_job_run,
    // erased by watch_run or by a failed start.
    std::set<std::pair<std::string, std::string>> keys;  // workspace id, slug
};
ActiveRuns& active_runs() {
    static auto* runs = new ActiveRuns();
    return *runs;
}

// Splits on newlines and drops one trailing carriage return per line; the loop runs while start is
// at most the size, so "a", CR LF, "b", LF gives a, b and an empty string, and empty text gives
// one empty line.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        start = end + 1;
    }
    return out;
}

bool process_alive(std::int64_t pid) {
    if (pid <= 0) return false;
    // Signal 0 only tests whether the process exists; EPERM means it exists under another user, so
    // it counts as alive. A pid of 0 or below is never alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A run left "running" whose runner is gone and that no server here watches ended unseen: its server stopped
// while it ran. Its outcome is in the job file's lastRun* members.
void settle_unwatched_runs(Database& db, const std::string& workspace_id) {
    // Works in two passes: stale rows are collected under both locks, then closed under a fresh
    // database lock once the select and the active-runs lock are released.
    std::vector<std::pair<std::string, std::int64_t>> stale;
    {
        std::lock_guard lock(db.mutex());
        Statement select(db,
                         "SELECT id, job_slug, pid FROM scheduler_runs WHERE workspace_id = ? AND status = 'running'");
        if (!select.ok()) return;
        select.text(1, workspace_id);
        std::lock_guard active(active_runs().mutex);
        while (select.step() == Step::Row) {
            std::string slug = select.column_text(1);
            // A null pid reads as 0, which is never alive, so such a row is settled unless this
            // process still watches its job.
            std::int64_t pid = select.column_null(2) ? 0 : select.column_integer(2);
            if (active_runs().keys.count({workspace_id, slug}) || process_alive(pid)) continue;
            stale.emplace_back(select.column_text(0), pid);
        }
    }
    std::lock_guard lock(db.mutex());
    for (const auto& [id, pid] : stale) {
        // The status = 'running' guard keeps a row that its watcher closed in between from being
        // overwritten.
        Statement update(db,
                         "UPDATE scheduler_runs SET status = 'error', finished_at = ?, error = ? WHERE id = ? AND "
                         "status = 'running'");
        // A statement that cannot be prepared stops the pass; the remaining rows stay running
        // until a later call.
        if (!update.ok()) return;
        update.integer(1, static_cast<std::int64_t>(now_ms()));
        update.text(2, "the server stopped while the run went on; the job's last run tells how it ended");
        update.text(3, id);
        (void)update.step();
    }
}

// Exit 0 is success, 1 is failed and 124 is timeout; any other code, or none when the runner ended
// without one, is error.
std::string status_for_exit(const std::optional<int>& code) {
    if (!code) return "error";
    switch (*code) {
        case 0: return "success";
        case 1: return "failed";
        case 124: return "timeout";
        default: return "error";
    }
}

// durationMs is finished minus started, so 1000 and 4500 give 3500; both are null while the run
// has no finish time.
Json run_json(const Statement& row) {
    // Columns: id, job_slug, source, status, started_at, finished_at, exit_code, error, session_id, result
    Json out = Json::object();
    out["runId"] = row.column_text(0);
    out["job"] = row.column_text(1);
    out["source"] = row.column_text(2);
    out["status"] = row.column_text(3);
    std::int64_t started = row.column_integer(4);
    out["startedAt"] = job_time_text(started);
    if (row.column_null(5)) {
        out["finishedAt"] = nullptr;
        out["durationMs"] = nullptr;
    } else {
        out["finishedAt"] = job_time_text(row.column_integer(5));
        out["durationMs"] = row.column_integer(5) - started;
    }
    out["exitCode"] = row.column_null(6) ? Json(nullptr) : Json(row.column_integer(6));
    out["error"] = json_opt(row.column_optional_text(7));
    out["sessionId"] = json_opt(row.column_optional_text(8));
    out["resultContent"] = json_opt(row.column_optional_text(9));
    return out;
}

// The order must match the column indices read by run_json.
constexpr const char* kRunColumns =
    "id, job_slug, source, status, started_at, finished_at, exit_code, error, session_id, result";

// Run output may quote the person's work: the log is the owner's alone.
void append_log(const fs::path& path, std::string_view text) { (void)append_private_file(path, text); }

// Keeps a job's log within bounds before a run adds to it: the newest part, from a line start.
void trim_log(const fs::path& path) {
    // Only a log over 4 MiB is trimmed: a 5 MiB log keeps its last 2 MiB, less the partial line
    // before the first newline in it. A size or read failure skips the trim.
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size <= kLogTrimAt) return;
    auto text = read_file(path);
    if (!text) return;
    std::string_view kept = std::string_view(*text).substr(text->size() - kLogKeep);
    if (auto line = kept.find('\n'); line != std::string_view::npos) kept = kept.substr(line + 1);
    (void)write_file_atomic(path, kept, fs::perms(0600));
}

// The engine's reply in the runner's log of one run: what follows its "--- reply ---" line, up to the engine's
// output or the closing line.
std::optional<std::string> runner_reply(const std::optional<std::string>& log_path) {
    // Gives nothing without a log path, for a log over 4 MiB or one that cannot be read, and when
    // the reply is empty after trimming.
    if (!log_path) return std::nullopt;
    std::error_code ec;
    auto size = fs::file_size(*log_path, ec);
    if (ec || size > kLogTrimAt) return std::nullopt;
    auto text = read_file(*log_path);
    if (!text) return std::nullopt;
    constexpr std::string_view kMark = "--- reply ---\n";
    auto start = text->find(kMark);
    if (start == std::string::npos) return std::nullopt;
    start += kMark.size();
    // The end is the last engine-output line, else the last line starting with "finished ", else
    // the end of the text; a marker found before the reply's start is passed over.
    auto end = text->rfind("\n--- engine output ---\n");
    if (end == std::string::npos || end < start) end = text->rfind("\nfinished ");
    if (end == std::string::npos || end < start) end = text->size();
    // Invalid UTF-8 is repaired before trimming, and the result is clipped to kReplyBytes.
    std::string reply = trim(to_valid_utf8(std::string_view(*text).substr(start, end - start)));
    if (reply.empty()) return std::nullopt;
    return clip_bytes(reply, kReplyBytes);
}

struct RunWatch {
    // Shared ownership keeps the database open for the detached watcher thread.
    std::shared_ptr<Database> db;
    std::string run_id, workspace_id, slug;
    fs::path log;
    // Moved in from spawn_process; its events queue is what watch_run drains.
    SpawnedProcess process;
};

// Follows one runner to its end: its output into the log, then the outcome into the run's row.
void watch_run(const RunWatch& watch) {
    // Each stream keeps its last 16000 characters for the runner's record and the error text,
    // while the log takes at most kRunOutputMax bytes of both streams together.
    std::string out_tail, err_tail;
    std::size_t written = 0;
    std::optional<int> exit_code;
    std::optional<std::string> failure;
    // Opened for appending, after start_job_run has written the run's header line through
    // append_log.
    std::ofstream log(watch.log, std::ios::app | std::ios::binary);
    while (auto event = watch.process.events.next()) {
        if (event->kind == ProcessEventKind::Stdout || event->kind == ProcessEventKind::Stderr) {
            auto& tail = event->kind == ProcessEventKind::Stdout ? out_tail : err_tail;
            tail += event->data;
            tail = keep_last_chars(tail, 16000);
            if (written < kRunOutputMax) {
                std::string_view chunk = event->data;
                // A chunk crossing the cap is cut: with 1,048,000 bytes written, a 1000-byte chunk
                // adds only 576. The notice is written once, since written then stays at the cap
                // and this branch is skipped.
                if (written + chunk.size() > kRunOutputMax) chunk = chunk.substr(0, kRunOutputMax - written);
                log << chunk;
                written += chunk.size();
                if (written >= kRunOutputMax) log << "\n[the rest of this run's output is not kept]\n";
                log.flush();
            }
        } else if (event->kind == ProcessEventKind::Terminated) {
            exit_code = event->exit_code;
            // A termination without an exit code is a failure, described by describe_termination.
            if (!event->exit_code) failure = "the runner ended by " + describe_termination(*event);
        } else if (event->kind == ProcessEventKind::Error) {
            failure = "reading the runner failed: " + event->data;
        }
    }
    // The runner's record (its last JSON line) names the session and says what went wrong.
    std::optional<std::string> session_id, record_error, runner_log_path;
    // Lines of the stdout tail with a runId member are the runner's records; each later record
    // overwrites the fields it carries, so the last one wins field by field.
    for (const auto& line : split_lines(out_tail)) {
        auto parsed = parse_json(trim(line));
        if (!parsed || !parsed->is_object() || !parsed->contains("runId")) continue;
        if (auto it = parsed->find("sessionId"); it != parsed->end() && it->is_string()) session_id = *it;
        if (auto it = parsed->find("error"); it != parsed->end() && it->is_string()) record_error = *it;
        if (auto it = parsed->find("log"); it != parsed->end() && it->is_string()) runner_log_path = *it;
    }
    // The reply goes into this job's log too, so a run's part of the log shows what the engine answered.
    auto reply = runner_reply(runner_log_path);
    if (reply) log << "\n--- reply ---\n" << *reply << "\n";
    // A failure decides the error status before the exit code is looked at.
    std::string status = failure ? "error" : status_for_exit(exit_code);
    std::optional<std::string> error;
    // A successful run stores no error. Otherwise the error is the failure text, else the record's
    // error, else the trimmed stderr tail, else a note with the exit status, or -1 when there is
    // none.
    if (failure)
        error = failure;
    else if (status != "success")
        error = record_error
                    ? *record_error
                    : keep_last_chars(trim(err_tail).empty()
                                          ? fmt::format("the runner exited with status {}", exit_code.value_or(-1))
                                          : trim(err_tail),
                                      kErrorChars);
    std::int64_t finished = static_cast<std::int64_t>(now_ms());
    // The footer closes this run's part of the log with its time, its status and any exit code.
    log << fmt::format("\n=== finished {} status {}{} ===\n", job_time_text(finished), status,
                       exit_code ? fmt::format(" exit {}", *exit_code) : std::string());
    log.close();
    {
        std::lock_guard lock(watch.db->mutex());
        Statement update(*watch.db,
                         "UPDATE scheduler_runs SET status = ?, finished_at = ?, exit_code = ?, error = ?, "
                         "session_id = ?, result = ? WHERE id = ?");
        // If the update cannot be prepared, the row stays running; once its pid is gone and the
        // key below is erased, settle_unwatched_runs closes it as an error.
        if (update.ok()) {
            update.text(1, status);
            update.integer(2, finished);
            if (exit_code)
                update.integer(3, *exit_code);
            else
                update.null(3);
            update.text(4, error);
            update.text(5, session_id);
            update.text(6, reply);
            update.text(7, watch.run_id);
            (void)update.step();
        }
    }
    // The key is erased only after the row is final, so a new run of the job cannot be reserved
    // while this row still reads running.
    std::lock_guard active(active_runs().mutex);
    active_runs().keys.erase({watch.workspace_id, watch.slug});
}

std::vector<std::string> last_lines(const std::string& text, std::size_t count) {
    auto lines = split_lines(text);
    // The empty piece after a final newline is dropped before counting, so "a LF b LF c LF" with
    // count 2 gives b and c.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

// Where the runner keeps a job's runs and logs: beside its "jobs" folder, else beside the file.
fs::path runner_root(const ScheduledJob& job) {
    fs::path folder = job.file.parent_path();
    // A job file in <root>/jobs gives <root>; a job file in any other folder gives that folder
    // itself.
    return folder.filename() == "jobs" ? folder.parent_path() : folder;
}

// The runner's newest log for the job: <scope>/logs/<slug>/*.log when the job lies in a "jobs" folder.
std::optional<fs::path> runner_log(const ScheduledJob& job) {
    // Only the last component of the slug names the folder. The newest log is the one whose file
    // name sorts last; a missing folder or a read error ends the scan with what was found so far.
    fs::path logs = runner_root(job) / "logs" / fs::path(job.slug).filename();
    std::error_code ec;
    std::optional<fs::path> newest;
    for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".log") continue;
        if (!newest || it->path().filename() > newest->filename()) newest = it->path();
    }
    return newest;
}

// "2026-12-13T09:00:00.000Z" (fraction optional) as Unix milliseconds.
std::optional<std::int64_t> parse_iso_ms(const std::string& text) {
    std::tm parts{};
    int millis = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Six fields read means no fraction and 0 milliseconds; timegm reads the fields as UTC, and a
    // conversion failure gives nothing.
    int read = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &year, &month, &day, &hour, &minute, &second,
                           &millis);
    if (read < 6) return std::nullopt;
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    std::time_t seconds = ::timegm(&parts);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(seconds) * 1000 + (read == 7 ? millis : 0);
}

}  // namespace

void import_timer_runs(ServerState& state, const std::string& workspace_id, const ScheduledJob& job) {
    // Reads <root>/runs/<last slug component>.jsonl; an absent or empty file means there is
    // nothing to import.
    fs::path records = runner_root(job) / "runs" / (fs::path(job.slug).filename().string() + ".jsonl");
    std::error_code ec;
    auto size = fs::file_size(records, ec);
    if (ec || size == 0) return;
    auto text = read_file(records);
    if (!text) return;
    std::string_view recent = *text;
    // Only the last 2 MiB is read; a line cut at that start fails to parse and is skipped like any
    // other bad line.
    if (recent.size() > kLogKeep) recent = recent.substr(recent.size() - kLogKeep);
    // The database lock is held for the whole import, and the inserts go into one deferred
    // transaction.
    std::lock_guard lock(state.database->mutex());
    auto transaction = sqlite::Transaction::begin(*state.database, sqlite::Transaction::Lock::Deferred);
    for (const auto& line : split_lines(recent)) {
        auto record = parse_json(trim(line));
        // Only records with source "schedule" and string runId, status and startedAt are taken; a
        // startedAt that does not parse skips the record.
        if (!record || !record->is_object() || record->value("source", Json()) != "schedule") continue;
        auto id = record->value("runId", Json());
        auto status = record->value("status", Json());
        auto started = record->value("startedAt", Json());
        if (!id.is_string() || !status.is_string() || !started.is_string()) continue;
        auto started_ms = parse_iso_ms(started.get<std::string>());
        if (!started_ms) continue;
        Statement known(*state.database, "SELECT 1 FROM scheduler_runs WHERE id = ?");
        if (!known.ok()) break;
        known.text(1, id.get<std::string>());
        // A run id already stored is skipped, so importing the same file again adds nothing.
        if (known.step() == Step::Row) continue;
        auto finished = record->value("finishedAt", Json());
        auto finished_ms = finished.is_string() ? parse_iso_ms(finished.get<std::string>()) : std::nullopt;
        auto text_of = [&](const char* key) -> std::optional<std::string> {
            auto value = record->value(key, Json());
            return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
        };
        // Imported rows have no pid, so settle_unwatched_runs treats any of them left running as
        // not alive unless this process watches the job.
        Statement insert(
            *state.database,
            "INSERT OR IGNORE INTO scheduler_runs (id, workspace_id, job_slug, source, status, "
            "started_at, finished_at, exit_code, error, log_path, pid, session_id, result) VALUES (?, ?, ?, "
            "'schedule', ?, ?, ?, ?, ?, ?, NULL, ?, ?)");
        if (!insert.ok()) break;
        insert.text(1, id.get<std::string>());
        insert.text(2, workspace_id);
        insert.text(3, job.slug);
        insert.text(4, status.get<std::string>());
        insert.integer(5, *started_ms);
        if (finished_ms)
            insert.integer(6, *finished_ms);
        else
            insert.null(6);
        auto code = record->value("exitCode", Json());
        if (code.is_number_integer())
            insert.integer(7, code.get<std::int64_t>());
        else
            insert.null(7);
        insert.text(8, text_of("error"));
        insert.text(9, text_of("log"));
        insert.text(10, text_of("sessionId"));
        // The reply is read from the runner log that the record names, as for manual runs.
        insert.text(11, runner_reply(text_of("log")));
        (void)insert.step();
    }
    // Runs of a batch cut short by a failure stay recorded.
    if (transaction) (void)transaction->commit();
}

fs::path job_log_path(const ServerConfig& config, const std::string& workspace_id, const std::string& slug) {
    // scheduler_data_dir, when set, replaces data_dir as the base:
    // <base>/scheduler-logs/<workspace id>/<slug>.log.
    fs::path base = config.scheduler_data_dir ? fs::path(*config.scheduler_data_dir) : config.data_dir;
    return base / "scheduler-logs" / workspace_id / (slug + ".log");
}

bool job_run_active(ServerState& state, const std::string& workspace_id, const std::string& slug) {
    // Settling first keeps a row left by a stopped server from blocking new runs.
    settle_unwatched_runs(*state.database, workspace_id);
    {
        std::lock_guard active(active_runs().mutex);
        if (active_runs().keys.count({workspace_id, slug})) return true;
    }
    // The database check also catches running rows with a live pid that this process does not
    // watch.
    std::lock_guard lock(state.database->mutex());
    Statement select(*state.database,
                     "SELECT 1 FROM scheduler_runs WHERE workspace_id = ? AND job_slug = ? AND status = 'running'");
    if (!select.ok()) return false;
    select.text(1, workspace_id);
    select.text(2, slug);
    return select.step() == Step::Row;
}

JobChecked<std::string> start_job_run(ServerState& state, const std::string& workspace_id, const ScheduledJob& job) {
    if (job_run_active(state, workspace_id, job.slug))
        return JobRefusal{409, "job_running", fmt::format("\"{}\" is running; wait for its run to end", job.name)};
    {
        std::lock_guard active(active_runs().mutex);
        // Two calls can both pass the check above; the set insert is the reservation, and only one
        // of them succeeds.
        if (!active_runs().keys.insert({workspace_id, job.slug}).second)
            return JobRefusal{409, "job_running", fmt::format("\"{}\" is running; wait for its run to end", job.name)};
    }
    // Undoes the reservation on every early return after this point; on success, watch_run erases
    // the key instead.
    auto release = [&] {
        std::lock_guard active(active_runs().mutex);
        active_runs().keys.erase({workspace_id, job.slug});
    };

    std::string run_id = "run_" + random_hex(16);
    std::int64_t started = static_cast<std::int64_t>(now_ms());
    fs::path log = job_log_path(state.config, workspace_id, job.slug);
    if (auto made = create_private_dirs(log.parent_path()); !made) {
        release();
        return JobRefusal{500, "storage_error",
                          fmt::format("cannot keep the run's log in {}: {}", log.parent_path().string(), made.error())};
    }
    // The log is trimmed before the header is appended, so a trim never cuts this run's lines.
    trim_log(log);
    append_log(log, fmt::format("=== Quillion automation run {} started {} source manual ===\n", run_id,
                                job_time_text(started)));

    RunnerCommand runner = scheduler_runner(state.config);
    SpawnOptions options;
    options.program = runner.words.front();
    options.args.assign(runner.words.begin() + 1, runner.words.end());
    for (const char* word : {"job", "run", "--job-file"}) options.args.emplace_back(word);
    options.args.push_back(job.file.string());
    options.args.emplace_back("--source");
    options.args.emplace_back("manual");
    // The job's workdir is used only when it exists as a folder.
    if (job.workdir && is_dir(*job.workdir)) options.cwd = *job.workdir;
    // The runner hands the engine's credentials only to this engine, whatever URL the job names.
    options.env.push_back({"QUILLION_OPENCODE_BASE_URL", state.config.engine_base_url});
    auto spawned = spawn_process(options);

    std::optional<std::string> spawn_error;
    if (!spawned) spawn_error = fmt::format("the runner {} could not start: {}", options.program, spawned.error());
    {
        std::lock_guard lock(state.database->mutex());
        Statement insert(
            *state.database,
            "INSERT INTO scheduler_runs (id, workspace_id, job_slug, source, status, started_at, "
            "finished_at, exit_code, error, log_path, pid) VALUES (?, ?, ?, 'manual', ?, ?, ?, NULL, ?, ?, "
            "?)");
        bool stored = insert.ok();
        if (stored) {
            insert.text(1, run_id);
            insert.text(2, workspace_id);
            insert.text(3, job.slug);
            // A failed spawn is still recorded, as an error row finished at its start time, with
            // the spawn error and no pid.
            insert.text(4, std::string(spawn_error ? "error" : "running"));
            insert.integer(5, started);
            if (spawn_error)
                insert.integer(6, started);
            else
                insert.null(6);
            insert.text(7, spawn_error);
            insert.text(8, log.string());
            if (spawned)
                insert.integer(9, spawned->child.pid());
            else
                insert.null(9);
            // Only a step that reaches Done counts as stored.
            stored = insert.step() == Step::Done;
        }
        if (!stored && !spawn_error) {
            // Without its row the run would be invisible; it is stopped rather than left running unrecorded.
            const std::string& why = insert.error();
            (void)spawned->child.kill();
            release();
            return JobRefusal{500, "storage_error", "cannot record the run: " + why};
        }
    }
    // A failed spawn answers 503 after noting the error in the log, whether or not its row was
    // stored.
    if (spawn_error) {
        append_log(log, "error: " + *spawn_error + "\n");
        release();
        return JobRefusal{503, "runner_unavailable", *spawn_error};
    }
    RunWatch watch{state.database, run_id, workspace_id, job.slug, log, std::move(spawned).value()};
    // The watcher owns the process and the database handle; detaching it lets the request answer
    // at once, while the key stays reserved.
    std::thread(watch_run, std::move(watch)).detach();
    return run_id;
}

Result<Json> list_job_runs(ServerState& state, const std::string& workspace_id, const std::string& slug,
                           std::int64_t limit, std::int64_t offset) {
    // The count and the page are read under one lock. With 120 runs, offset 0 and limit 50 give 50
    // runs, hasMore and nextOffset 50; offset 100 gives 20 runs and nextOffset null.
    settle_unwatched_runs(*state.database, workspace_id);
    std::lock_guard lock(state.database->mutex());
    Statement count(*state.database, "SELECT COUNT(*) FROM scheduler_runs WHERE workspace_id = ? AND job_slug = ?");
    if (!count.ok()) return make_error(count.error());
    count.text(1, workspace_id);
    count.text(2, slug);
    std::int64_t total = count.step() == Step::Row ? count.column_integer(0) : 0;
    // Newest first; rowid breaks ties between runs with the same start time.
    Statement select(*state.database,
                     fmt::format("SELECT {} FROM scheduler_runs WHERE workspace_id = ? AND job_slug = ? ORDER BY "
                                 "started_at DESC, rowid DESC LIMIT ? OFFSET ?",
                                 kRunColumns)
                         .c_str());
    if (!select.ok()) return make_error(select.error());
    select.text(1, workspace_id);
    select.text(2, slug);
    select.integer(3, limit);
    select.integer(4, offset);
    Json runs = Json::array();
    Step step;
    while ((step = select.step()) == Step::Row) runs.push_back(run_json(select));
    // A step ending in Error fails the call instead of returning a partial page.
    if (step == Step::Error) return make_error(select.error());
    std::int64_t next = offset + static_cast<std::int64_t>(runs.size());
    bool more = next < total;
    Json out = Json::object();
    out["runs"] = std::move(runs);
    out["total"] = total;
    out["offset"] = offset;
    out["limit"] = limit;
    out["hasMore"] = more;
    out["nextOffset"] = more ? Json(next) : Json(nullptr);
    return out;
}

Result<Json> latest_workspace_run(ServerState& state, const std::string& workspace_id) {
    settle_unwatched_runs(*state.database, workspace_id);
    std::lock_guard lock(state.database->mutex());
    Statement select(*state.database,
                     fmt::format("SELECT {} FROM scheduler_runs WHERE workspace_id = ? ORDER BY started_at DESC, "
                                 "rowid DESC LIMIT 1",
                                 kRunColumns)
                         .c_str());
    if (!select.ok()) return make_error(select.error());
    select.text(1, workspace_id);
    auto step = select.step();
    if (step == Step::Row) return run_json(select);
    if (step == Step::Error) return make_error(select.error());
    // A workspace with no runs gives JSON null rather than an error.
    return Json(nullptr);
}

Result<std::int64_t> running_workspace_runs(ServerState& state, const std::string& workspace_id) {
    // Counts the rows as stored, without settling; scheduler_status calls it after
    // latest_workspace_run, which settles.
    std::lock_guard lock(state.database->mutex());
    Statement count(*state.database,
                    "SELECT COUNT(*) FROM scheduler_runs WHERE workspace_id = ? AND status = 'running'");
    if (!count.ok()) return make_error(count.error());
    count.text(1, workspace_id);
    if (count.step() != Step::Row) return make_error(count.error());
    return count.column_integer(0);
}

Json job_log_record(ServerState& state, const std::string& workspace_id, const ScheduledJob& job, std::size_t lines) {
    Json out = Json::object();
    out["job"] = job.slug;
    out["lines"] = Json::array();
    out["path"] = nullptr;
    std::optional<fs::path> path;
    // The server's own log of the job is preferred; without it, the runner's newest log for the
    // job is used.
    fs::path own = job_log_path(state.config, workspace_id, job.slug);
    if (is_file(own))
        path = own;
    else
        path = runner_log(job);
    // No log, or one that cannot be read, gives no lines and a null path.
    if (!path) return out;
    auto text = read_file(*path);
    if (!text) return out;
    // Invalid UTF-8 is repaired before the last lines are taken.
    for (auto& line : last_lines(to_valid_utf8(*text), lines)) out["lines"].push_back(std::move(line));
    out["path"] = path->string();
    return out;
}

}  // namespace lanterna::server_program
