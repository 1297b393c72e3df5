/*
 * Housekeeping for sandbox containers through the docker command line. Stop and remove first check
 * the name against the "quillion-orchestrator-" prefix and a safe character set. Cleanup lists
 * every container with `docker ps -a`, picks names with three known prefixes and force-removes
 * each one, collecting errors instead of stopping. sandbox_debug_probe runs a full detached start
 * in a throwaway workspace, records inspect and logs output, then removes the container and the
 * folder.
 */
#include "sandbox/sandbox_maintenance.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "sandbox/sandbox_doctor.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHostPrefix = "quillion-orchestrator-";
constexpr std::size_t kProbeOutputBytes = 48000;

// Only ASCII letters, digits, '-', '.' and '_' pass. Taking unsigned char keeps bytes above 127
// from turning negative.
bool safe_name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The probe keeps whole outputs up to 48000 bytes (untrimmed).
std::string keep_probe_text(const std::string& text) {
    if (text.size() <= kProbeOutputBytes) return text;
    return clip_bytes(text, kProbeOutputBytes) + "...[truncated]";
}

Json probe_record(const DockerCommandOutput& out) {
    Json j = Json::object();
    j["status"] = out.status;
    j["stdout"] = keep_probe_text(out.stdout_text);
    j["stderr"] = keep_probe_text(out.stderr_text);
    return j;
}

}  // namespace

Result<std::string> validate_sandbox_container_name(const std::string& name) {
    // The name is trimmed and the trimmed form is returned, so " quillion-orchestrator-ab " passes
    // as "quillion-orchestrator-ab". A space inside the name fails the character check.
    std::string n = trim(name);
    if (n.empty()) return make_error("containerName is required");
    if (!starts_with(n, kHostPrefix))
        return make_error("Refusing to stop container: expected name starting with 'quillion-orchestrator-'");
    for (unsigned char c : n)
        if (!safe_name_char(c)) return make_error("containerName contains invalid characters");
    return n;
}

// Lines are trimmed and matched on any of three prefixes. Sorting and then unique removes repeats,
// so names come back in sorted order.
std::vector<std::string> quillion_container_candidates(const std::string& output) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = trim(std::string_view(output).substr(start, end - start));
        start = end + 1;
        if (starts_with(line, kHostPrefix) || starts_with(line, "quillion-dev-") || starts_with(line, "quilln-"))
            names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

Result<Json> sandbox_stop(const std::string& container_name) {
    TRY(auto name, validate_sandbox_container_name(container_name));
    // A spawn failure or timeout returns as an error. A non-zero docker exit is reported with ok
    // false and the full, unclipped output.
    TRY(auto out, run_docker({"stop", name}, 15s));
    Json j = Json::object();
    j["ok"] = out.status == 0;
    j["status"] = out.status;
    j["stdout"] = out.stdout_text;
    j["stderr"] = out.stderr_text;
    return j;
}

Result<Json> sandbox_remove(const std::string& container_name) {
    auto name = validate_sandbox_container_name(container_name);
    if (!name) {
        std::string error = name.error();
        // The shared validator's message speaks of stopping, so its 16-character "Refusing to
        // stop" is rewritten here; other messages pass through unchanged.
        if (auto at = error.find("Refusing to stop"); at != std::string::npos)
            error.replace(at, 16, "Refusing to remove");
        return make_error(error);
    }
    TRY(auto out, run_docker({"rm", "-f", *name}, 20s));
    // Already gone is what removal wants.
    bool missing = out.status != 0 && to_lower_ascii(out.stderr_text).find("no such container") != std::string::npos;
    Json j = Json::object();
    j["ok"] = out.status == 0 || missing;
    j["status"] = out.status;
    j["stdout"] = out.stdout_text;
    j["stderr"] = out.stderr_text;
    return j;
}

Result<Json> sandbox_cleanup_quillion_containers() {
    TRY(auto ps, run_docker({"ps", "-a", "--format", "{{.Names}}"}, 8s));
    // A failed listing is an error, not an empty cleanup. The message joins both outputs, or gives
    // only the status when both are empty.
    if (ps.status != 0) {
        std::string message = trim(fmt::format("{}\n{}", trim(ps.stdout_text), trim(ps.stderr_text)));
        if (message.empty()) return make_error(fmt::format("docker ps -a failed (status {})", ps.status));
        return make_error(fmt::format("docker ps -a failed (status {}): {}", ps.status, message));
    }
    auto candidates = quillion_container_candidates(ps.stdout_text);
    Json removed = Json::array();
    Json errors = Json::array();
    // Names are removed one at a time without the prefix validator. Each failure is recorded as
    // "name: reason" and the loop goes on.
    for (const auto& name : candidates) {
        auto rm = run_docker({"rm", "-f", name}, 20s);
        if (!rm.ok()) {
            errors.push_back(fmt::format("{}: {}", name, rm.error()));
            continue;
        }
        if (rm->status == 0) {
            removed.push_back(name);
            continue;
        }
        // Example: exit 1 with no output gives "name: exit 1".
        std::string output = clip_output(fmt::format("{}\n{}", trim(rm->stdout_text), trim(rm->stderr_text)));
        std::string reason =
            output.empty() ? fmt::format("exit {}", rm->status) : fmt::format("exit {}: {}", rm->status, output);
        errors.push_back(fmt::format("{}: {}", name, reason));
    }
    Json j = Json::object();
    j["candidates"] = candidates;
    j["removed"] = std::move(removed);
    j["errors"] = std::move(errors);
    return j;
}

Json sandbox_debug_probe(const DetachedStartLimits& limits) {
    Json report = Json::object();
    report["startedAt"] = now_ms();
    std::string run_id = "probe-" + uuid_v4();
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    // If the system temp directory cannot be found, /tmp is used instead. The uuid keeps the
    // folder name apart from other probes.
    fs::path folder = (ec ? fs::path("/tmp") : temp) / ("quillion-sandbox-probe-" + uuid_v4());
    report["runId"] = run_id;
    report["workspacePath"] = folder.string();

    Json cleanup = Json::object();
    Json cleanup_errors = Json::array();
    std::optional<std::string> container_name;
    Json detached = nullptr, inspect = nullptr, logs = nullptr, remove_result = nullptr;
    bool container_removed = false;
    std::optional<std::string> error;

    auto created = create_dirs(folder);
    // The doctor runs even when the folder could not be created, so its report is always included.
    auto doctor = sandbox_doctor();
    report["ready"] = doctor.ready;
    report["doctor"] = to_json(doctor);
    if (!created.ok()) {
        report["ready"] = false;
        error = "Failed to create sandbox probe workspace: " + created.error();
        cleanup_errors.push_back("Failed to create probe workspace: " + created.error());
    } else if (!doctor.ready) {
        error = doctor.error.value_or("Docker is not ready for sandbox creation");
    } else {
        // Forces the Docker backend and passes no tokens.
        DetachedStartArgs args{folder.string(), std::string("docker"), run_id, std::nullopt, std::nullopt};
        auto started = orchestrator_start_detached(args, limits);
        if (!started.ok()) {
            error = "Sandbox probe failed to start: " + started.error();
            // The name is derived from the run id so that cleanup still tries to remove any
            // container a failed start may have left.
            container_name = sandbox_container_name(run_id);
        } else {
            detached = to_json(*started);
            // Falls back to the derived name when the result carries none.
            container_name = started->container_name.value_or(sandbox_container_name(run_id));
            if (auto out = run_docker({"inspect", *container_name}, 6s); out.ok())
                inspect = probe_record(*out);
            else
                cleanup_errors.push_back("docker inspect failed: " + out.error());
            if (auto out = run_docker({"logs", "--timestamps", "--tail", "400", *container_name}, 8s); out.ok())
                logs = probe_record(*out);
            else
                cleanup_errors.push_back("docker logs failed: " + out.error());
        }
    }
    // The name is set only when the folder exists and the doctor reported ready, so no rm runs on
    // the earlier failure paths.
    if (container_name) {
        if (auto out = run_docker({"rm", "-f", *container_name}, 20s); out.ok()) {
            remove_result = probe_record(*out);
            // Only status 0 counts as removed. Unlike sandbox_remove, a "no such container" reply
            // is not treated as success here.
            container_removed = out->status == 0;
        } else {
            cleanup_errors.push_back(fmt::format("docker rm -f {} failed: {}", *container_name, out.error()));
        }
    }
    bool workspace_removed = false;
    // The folder is removed only if this call created it.
    if (created.ok()) {
        std::error_code rm_ec;
        fs::remove_all(folder, rm_ec);
        workspace_removed = !rm_ec;
        if (rm_ec) cleanup_errors.push_back("Failed to remove probe workspace: " + rm_ec.message());
    }

    report["detachedHost"] = detached;
    report["dockerInspect"] = inspect;
    report["dockerLogs"] = logs;
    cleanup["containerName"] = json_opt(container_name);
    cleanup["containerRemoved"] = container_removed;
    cleanup["removeResult"] = remove_result;
    cleanup["workspaceRemoved"] = workspace_removed;
    cleanup["errors"] = std::move(cleanup_errors);
    report["cleanup"] = std::move(cleanup);
    report["error"] = json_opt(error);
    report["finishedAt"] = now_ms();
    // Keys in the record's order: finishedAt follows startedAt.
    Json ordered = Json::object();
    for (const char* key : {"startedAt", "finishedAt", "runId", "workspacePath", "ready", "doctor", "detachedHost",
                            "dockerInspect", "dockerLogs", "cleanup", "error"})
        ordered[key] = report[key];
    return ordered;
}

}  // namespace lanterna
