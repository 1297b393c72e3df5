/*
 * Finds and runs the docker command-line program. docker_candidate_sources gathers paths from
 * three override variables, PATH, path_helper output and a fixed list. docker_candidates merges
 * them in that order, drops repeats and keeps only paths that pass a stat check. run_docker adds
 * the bare name "docker" and hands the list to run_docker_with, which tries each program in turn
 * and returns the first run that ends, whatever its exit status. The clip helpers shrink outputs
 * for reports.
 */
#include "sandbox/docker_runner.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "core/env.h"
#include "core/text.h"
#include "platform/process.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

// No newline is added, so every caller ends its message with "\n".
void log_line(const std::string& line) { std::fprintf(stderr, "%s", line.c_str()); }

// Empty pieces are dropped, so "/a::/b:" gives ["/a", "/b"] and an empty string gives nothing. The
// loop runs while start <= size so the last piece, with no colon after it, is still taken.
std::vector<std::string> split_colon(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A '/' is added only when the directory lacks one, so "/usr/bin" and "/usr/bin/" both give
// "/usr/bin/docker".
std::string join_dir(const std::string& dir, const char* name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// A path is kept when stat succeeds and any of the 0111 execute bits is set. A stat failure other
// than EACCES, such as a missing file, drops it.
bool usable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Exists but its permissions cannot be read: kept.
        return errno == EACCES;
    }
    return (st.st_mode & 0111) != 0;
}

std::string joined_args(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

}  // namespace

// Lines are trimmed and scanned until one begins with "PATH=" and its value opens with a single or
// double quote; unquoted PATH= lines are passed over. The value runs to the next quote of the same
// kind, or to the line's end if there is none. Example: 'PATH="/usr/bin:/bin"; export PATH;'
// yields ["/usr/bin", "/bin"].
std::vector<std::string> parse_path_helper_output(const std::string& output) {
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = trim(std::string_view(output).substr(start, end - start));
        start = end + 1;
        if (!starts_with(line, "PATH=")) continue;
        std::string value = line.substr(5);
        if (value.empty() || (value[0] != '"' && value[0] != '\'')) continue;
        auto close = value.find(value[0], 1);
        std::string list = value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        return split_colon(list);
    }
    return {};
}

DockerCandidateSources docker_candidate_sources() {
    DockerCandidateSources s;
    s.overrides = {env_var("QUILLION_DOCKER_BIN"), env_var("QUILLN_DOCKER_BIN"), env_var("DOCKER_BIN")};
    s.path_var = env_var("PATH");
    SpawnOptions helper;
    helper.program = "/usr/libexec/path_helper";
    helper.args = {"-s"};
    // If the helper cannot run within 2000 ms or exits unsuccessfully, path_helper_dirs stays
    // empty and the other sources still apply.
    if (auto out = run_process(helper, 2000ms); out.ok() && out->success())
        s.path_helper_dirs = parse_path_helper_output(out->stdout_bytes);
    return s;
}

std::vector<std::string> docker_candidates(const DockerCandidateSources& s) {
    std::vector<std::string> list;
    // Repeats are dropped by exact string before the stat filter, so the first source that names a
    // path sets its place.
    auto add = [&](const std::string& entry) {
        if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
    };
    for (const auto& v : s.overrides)
        if (v) {
            std::string t = trim(*v);
            if (!t.empty()) add(t);
        }
    if (s.path_var)
        for (const auto& dir : split_colon(*s.path_var)) add(join_dir(dir, "docker"));
    for (const auto& dir : s.path_helper_dirs) add(join_dir(dir, "docker"));
    for (const auto& f : s.fixed) add(f);
    std::vector<std::string> kept;
    for (const auto& c : list)
        if (usable(c)) kept.push_back(c);
    return kept;
}

std::vector<std::string> docker_candidates() { return docker_candidates(docker_candidate_sources()); }

// The marker is added after the cut, so the result can run 14 bytes past max_bytes.
std::string clip_output(std::string_view text, std::size_t max_bytes) {
    std::string t = trim(text);
    if (t.size() <= max_bytes) return t;
    return clip_bytes(t, max_bytes) + "...[truncated]";
}

Json docker_output_record(const DockerCommandOutput& output, std::size_t max_bytes) {
    Json j = Json::object();
    j["status"] = output.status;
    j["stdout"] = clip_output(output.stdout_text, max_bytes);
    j["stderr"] = clip_output(output.stderr_text, max_bytes);
    return j;
}

Result<DockerCommandOutput> run_docker_with(const std::vector<std::string>& candidates,
                                            const std::vector<std::string>& args, std::chrono::seconds limit) {
    std::vector<std::string> errors;
    const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    // When a candidate fails to spawn, times out or reports a wait error, a line goes into errors
    // and the next candidate is tried. The total time can therefore reach the limit plus the 2 s
    // drain for every candidate.
    for (const auto& candidate : candidates) {
        SpawnOptions spawn;
        spawn.program = candidate;
        spawn.args = args;
        auto spawned = spawn_process(spawn);
        if (!spawned.ok()) {
            errors.push_back(fmt::format("Failed to run {}: {}", candidate, spawned.error()));
            continue;
        }
        auto started = std::chrono::steady_clock::now();
        DockerCommandOutput out;
        out.program = candidate;
        bool ended = false;
        bool timed_out = false;
        std::optional<std::string> wait_error;
        // The loop polls in 25 ms steps. Elapsed time is truncated to whole seconds, so with a 2 s
        // limit the run stops at the first check at or after 2.0 s. A zero limit stops it before
        // any event is read.
        while (!ended) {
            auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
            if (elapsed >= limit) {
                timed_out = true;
                break;
            }
            auto event = spawned->events.next_for(25ms);
            if (!event) {
                // If the stream closes with no Terminated event, the wait ends and status keeps
                // its default of -1.
                if (spawned->events.ended()) ended = true;
                continue;
            }
            switch (event->kind) {
                case ProcessEventKind::Stdout: out.stdout_text += event->data; break;
                case ProcessEventKind::Stderr: out.stderr_text += event->data; break;
                case ProcessEventKind::Error:
                    wait_error = event->data;
                    ended = true;
                    break;
                case ProcessEventKind::Terminated:
                    out.status = event->exit_code.value_or(-1);
                    ended = true;
                    break;
            }
        }
        if (timed_out) {
            (void)spawned->child.kill(0ms);
            log_line(fmt::format("[timeout-helper] Killing {} after {}ms timeout\n", candidate, limit_ms));
            // Collect what it printed before the kill, at most 2 seconds.
            auto drain_until = std::chrono::steady_clock::now() + 2s;
            while (std::chrono::steady_clock::now() < drain_until) {
                auto event = spawned->events.next_for(25ms);
                if (!event) {
                    if (spawned->events.ended()) break;
                    continue;
                }
                if (event->kind == ProcessEventKind::Stdout) out.stdout_text += event->data;
                if (event->kind == ProcessEventKind::Stderr) out.stderr_text += event->data;
                if (event->kind == ProcessEventKind::Terminated || event->kind == ProcessEventKind::Error) break;
            }
            log_line(fmt::format("[timeout-helper] Command timed out: {} {} (stdout: {} bytes, stderr: {} bytes)\n",
                                 candidate, joined_args(args), out.stdout_text.size(), out.stderr_text.size()));
            errors.push_back(fmt::format("Timed out after {}ms running {} {}", limit_ms, candidate, joined_args(args)));
            continue;
        }
        if (wait_error) {
            log_line(fmt::format("[timeout-helper] Error waiting for {}: {}\n", candidate, *wait_error));
            (void)spawned->child.kill(0ms);
            errors.push_back(fmt::format("Failed to wait for {}: {} (stdout: {}, stderr: {})", candidate, *wait_error,
                                         trim(to_valid_utf8(out.stdout_text)), trim(to_valid_utf8(out.stderr_text))));
            continue;
        }
        // Output is made valid UTF-8 only on this path. Any exit status, zero or not, counts as a
        // finished run, and callers judge the status.
        out.stdout_text = to_valid_utf8(out.stdout_text);
        out.stderr_text = to_valid_utf8(out.stderr_text);
        return out;
    }
    std::string joined;
    for (const auto& e : errors) {
        if (!joined.empty()) joined += "; ";
        joined += e;
    }
    // This is reached only when every candidate failed. The reasons are joined with "; " and
    // followed by the hint about the override variable.
    return make_error(fmt::format("Failed to run docker: {} ({})", joined, kDockerBinHint));
}

Result<DockerCommandOutput> run_docker(const std::vector<std::string>& args, std::chrono::seconds limit) {
    auto candidates = docker_candidates();
    // The bare name is added after docker_candidates has filtered, so the stat check never drops
    // it, and it is tried last.
    candidates.emplace_back("docker");
    return run_docker_with(candidates, args, limit);
}

}  // namespace lanterna
