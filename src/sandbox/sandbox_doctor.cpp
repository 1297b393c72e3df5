/*
 * Checks whether Docker can be used for sandboxes. sandbox_doctor runs `docker --version` with a 2
 * s limit and then `docker info` with 8 s, through a runner that can be swapped out, and stops at
 * the first step that fails. The helpers read versions from the output and sort a failed `docker
 * info` into a permission or daemon problem by its phrases. DoctorLog writes progress to stderr,
 * timed from its construction.
 */
#include "sandbox/sandbox_doctor.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "core/clock.h"
#include "core/text.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

// This is a case-sensitive substring search, so callers lower-case the text first.
bool contains_any(const std::string& text, std::initializer_list<const char*> phrases) {
    for (const char* p : phrases)
        if (text.find(p) != std::string::npos) return true;
    return false;
}

// When there is no newline the whole text is returned, because substr with npos takes the rest.
std::string first_line(const std::string& text) {
    auto end = text.find('\n');
    return text.substr(0, end);
}

struct DoctorLog {
    std::uint64_t started = now_ms();
    void start() const { std::fprintf(stderr, "[sandbox-doctor][at=%llu] start\n", (unsigned long long)started); }
    void line(const std::string& text) const {
        auto now = now_ms();
        std::fprintf(stderr, "[sandbox-doctor][at=%llu][elapsed=%llums] %s\n", (unsigned long long)now,
                     (unsigned long long)(now - started), text.c_str());
    }
};

}  // namespace

Json to_json(const SandboxDoctorReport& r) {
    Json j = Json::object();
    j["installed"] = r.installed;
    j["daemonRunning"] = r.daemon_running;
    j["permissionOk"] = r.permission_ok;
    j["ready"] = r.ready;
    j["clientVersion"] = json_opt(r.client_version);
    j["serverVersion"] = json_opt(r.server_version);
    j["error"] = json_opt(r.error);
    Json debug = Json::object();
    debug["candidates"] = r.candidates;
    debug["selectedBin"] = json_opt(r.selected_bin);
    debug["versionCommand"] = r.version_command;
    debug["infoCommand"] = r.info_command;
    j["debug"] = std::move(debug);
    return j;
}

// Both flags start true and are cleared only by a matching phrase. Example: status 1 with empty
// output leaves both flags true and gives the error "docker info failed (status 1)". The last
// daemon phrase is broad, so any "no such file or directory" marks the daemon as not running.
DockerInfoFailure classify_docker_info_failure(int status, const std::string& out, const std::string& err) {
    DockerInfoFailure f;
    std::string message = trim(fmt::format("{}\n{}", trim(out), trim(err)));
    std::string lower = to_lower_ascii(message);
    f.permission_ok = !contains_any(lower, {"permission denied", "got permission denied", "access is denied"});
    f.daemon_running =
        !contains_any(lower, {"cannot connect to the docker daemon", "is the docker daemon running",
                              "error during connect", "connection refused", "failed to connect to the docker api",
                              "dial unix", "connect: no such file or directory", "no such file or directory"});
    f.error = message.empty() ? fmt::format("docker info failed (status {})", status) : message;
    return f;
}

std::optional<std::string> docker_client_version(const std::string& out) {
    std::string line = trim(first_line(out));
    // Only the prefix test ignores case; the line is returned in its original case.
    if (!starts_with(to_lower_ascii(line), "docker version")) return std::nullopt;
    return line;
}

std::optional<std::string> docker_server_version(const std::string& out) {
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = trim(std::string_view(out).substr(start, end - start));
        start = end + 1;
        // Lines are trimmed first, so an indented "Server Version:" line still matches. The prefix
        // is 15 characters long, and an empty value gives none.
        if (!starts_with(line, "Server Version:")) continue;
        std::string value = trim(line.substr(15));
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

SandboxDoctorReport sandbox_doctor(const std::vector<std::string>& candidates, const DockerRunner& run) {
    DoctorLog log;
    log.start();
    SandboxDoctorReport r;
    // The list is only recorded, since the runner picks its own program. selected_bin comes from
    // the version run alone.
    r.candidates = candidates;

    auto version = run({"--version"}, 2s);
    if (!version.ok()) {
        log.line(fmt::format("docker --version failed: {}", version.error()));
        r.error = version.error();
        return r;
    }
    log.line(fmt::format("docker --version via {} status={}", version->program, version->status));
    r.selected_bin = version->program;
    r.version_command = docker_output_record(*version);
    // The program started but failed, so installed stays false.
    if (version->status != 0) {
        log.line(fmt::format("docker --version non-zero status={} stderr={}", version->status,
                             clip_output(version->stderr_text)));
        r.error = fmt::format("docker --version failed (status {}): {}", version->status, trim(version->stderr_text));
        return r;
    }
    r.client_version = docker_client_version(version->stdout_text);

    auto info = run({"info"}, 8s);
    if (!info.ok()) {
        log.line(fmt::format("docker info failed: {}", info.error()));
        // The version check passed, so docker counts as installed even though info could not be
        // run.
        r.installed = true;
        r.error = info.error();
        return r;
    }
    log.line(fmt::format("docker info status={}", info->status));
    r.info_command = docker_output_record(*info);
    r.installed = true;
    // A clean info run sets all four flags, whether or not the server version could be read.
    if (info->status == 0) {
        r.server_version = docker_server_version(info->stdout_text);
        log.line(fmt::format("ready=true serverVersion={}", r.server_version.value_or("<unknown>")));
        r.daemon_running = r.permission_ok = r.ready = true;
        return r;
    }
    auto failure = classify_docker_info_failure(info->status, info->stdout_text, info->stderr_text);
    r.permission_ok = failure.permission_ok;
    r.daemon_running = failure.daemon_running;
    r.ready = false;
    r.error = failure.error;
    return r;
}

SandboxDoctorReport sandbox_doctor() {
    auto candidates = docker_candidates();
    // run_docker searches for candidates again on each call and adds the bare "docker" name.
    return sandbox_doctor(candidates, [](const std::vector<std::string>& args, std::chrono::seconds limit) {
        return run_docker(args, limit);
    });
}

}  // namespace lanterna
