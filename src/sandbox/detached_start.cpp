/*
 * Starts a detached sandbox host for a workspace and waits until its server answers. It picks a
 * loopback port and tokens, then launches the orchestrator sidecar in detach mode, optionally with
 * the Docker backend. It polls the server's /health until a limit, probing the Docker container's
 * state alongside. Each step is reported through Progress, which writes a stderr line and emits a
 * redacted event tagged with the run id. On success it requests an owner token and returns the
 * URL, port, tokens and container name; on time-out the error gathers the last health error and
 * container state.
 */
#include "sandbox/detached_start.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/text.h"
#include "platform/network.h"
#include "platform/process.h"
#include "quillion_server/owner_token.h"
#include "sandbox/redaction.h"
#include "supervision/sidecar_program.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Overall limit of one health request, so a server that accepts and never answers cannot hold
// the wait past its limit.
constexpr auto kRequestTimeout = 3000ms;

Json opt_json(const std::optional<std::string>& v) { return json_opt(v); }

struct Progress {
    std::string run_id;

    // The payload is redacted once and that copy feeds both the event and the log line. Only the
    // log line is clipped to 1200 bytes; the event carries the whole redacted payload.
    void send(const char* stage, const std::string& message, const Json& payload) const {
        Json redacted = redact_payload(payload);
        auto at = now_ms();
        Json event = Json::object();
        event["runId"] = run_id;
        event["stage"] = stage;
        event["message"] = message;
        event["at"] = at;
        event["payload"] = redacted;
        std::string elapsed = "n/a";
        // Shows the payload's elapsedMs when it is numeric, so 4200 prints "4200ms"; otherwise
        // "n/a".
        if (auto it = redacted.find("elapsedMs"); it != redacted.end() && it->is_number())
            elapsed = fmt::format("{}ms", it->dump());
        std::string compact = to_compact_json(redacted);
        if (compact.size() > 1200) compact = clip_bytes(compact, 1200) + "...[truncated]";
        std::fprintf(stderr, "%s",
                     fmt::format("[sandbox-create][at={}][runId={}][stage={}][elapsed={}] {} payload={}\n", at, run_id,
                                 stage, elapsed, message, compact)
                         .c_str());
        emit_event(kSandboxProgressEvent, event);
    }

    // Writes to stderr only, without emitting an event.
    void log(const char* stage, const std::string& text) const {
        std::fprintf(
            stderr, "%s",
            fmt::format("[sandbox-create][at={}][runId={}][stage={}] {}\n", now_ms(), run_id, stage, text).c_str());
    }
};

// A given token is trimmed and reused; a missing or blank one is replaced by a new UUID.
std::string token_or_fresh(const std::optional<std::string>& given) {
    if (given && !is_blank(*given)) return trim(*given);
    return uuid_v4();
}

struct ContainerProbe {
    std::optional<std::string> state;
    std::optional<std::string> error;
};

// Has three outcomes. Inspect succeeding with output gives a state. Docker reporting that the
// container does not exist gives neither state nor error. Anything else gives an error.
ContainerProbe probe_container(const std::string& name) {
    ContainerProbe p;
    auto out = run_docker({"inspect", "-f", "{{.State.Status}}", name}, 2s);
    if (!out.ok()) {
        p.error = "docker inspect failed: " + out.error();
        return p;
    }
    if (out->status != 0) {
        std::string lower = to_lower_ascii(out->stderr_text);
        // The not-found messages are matched case-insensitively, so a container not yet created
        // reads as missing rather than as a probe error.
        if (lower.find("no such object") != std::string::npos || lower.find("not found") != std::string::npos ||
            lower.find("does not exist") != std::string::npos)
            return p;
        p.error = fmt::format("docker inspect {} returned status {} (stderr: {})", name, out->status,
                              clip_bytes(trim(out->stderr_text), 1200));
        return p;
    }
    std::string state = trim(out->stdout_text);
    // Empty output leaves the state unset.
    if (!state.empty()) p.state = state;
    return p;
}

}  // namespace

Json to_json(const DetachedStartResult& r) {
    Json j = Json::object();
    j["quillionUrl"] = r.quillion_url;
    j["token"] = r.token;
    j["ownerToken"] = opt_json(r.owner_token);
    j["hostToken"] = r.host_token;
    j["port"] = r.port;
    // Backend and run id are null unless the Docker backend was used.
    j["sandboxBackend"] = r.docker ? Json("docker") : Json(nullptr);
    j["sandboxRunId"] = r.docker ? Json(r.run_id) : Json(nullptr);
    j["sandboxContainerName"] = opt_json(r.container_name);
    return j;
}

bool is_docker_backend(const std::optional<std::string>& backend) {
    // Matches "docker" after trimming and lowercasing, so " Docker " counts; an absent backend is
    // false.
    return backend && to_lower_ascii(trim(*backend)) == "docker";
}

// Each byte other than ASCII letters, digits, '-', '.' and '_' becomes '-', and the result is cut
// to 24 bytes. For example, "run 42/a" gives "quillion-orchestrator-run-42-a", and a 36-character
// UUID keeps only its first 24 characters.
std::string sandbox_container_name(std::string_view run_id) {
    std::string safe;
    for (unsigned char c : run_id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_';
        safe += ok ? static_cast<char>(c) : '-';
    }
    if (safe.size() > 24) safe.resize(24);
    return "quillion-orchestrator-" + safe;
}

std::vector<std::string> detached_host_args(const std::string& workspace_path, std::uint16_t port,
                                            const std::string& run_id, bool docker) {
    std::vector<std::string> args = {
        "start", "--workspace", workspace_path,    "--approval",         "auto",     "--zudivodu-rozaza",
        "true",  "--detach",    "--quillion-port", std::to_string(port), "--run-id", run_id};
    // Docker adds the sandbox flag pair after the run id.
    if (docker) {
        args.emplace_back("--sandbox");
        args.emplace_back("docker");
    }
    return args;
}

std::string detached_timeout_text(std::uint64_t elapsed_ms, const std::string& url,
                                  const std::optional<std::string>& last_error,
                                  const std::optional<std::string>& container_state,
                                  const std::optional<std::string>& probe_error) {
    // Absent values print as "none" and "unknown"; the probe-error part appears only when one was
    // seen.
    std::string parts =
        fmt::format("stage=lanterna.healthcheck, elapsed_ms={}, url={}, last_error={}, container_state={}", elapsed_ms,
                    url, last_error.value_or("none"), container_state.value_or("unknown"));
    if (probe_error) parts += ", container_probe_error=" + *probe_error;
    return fmt::format("Timed out waiting for Lanterna server ({})", parts);
}

Result<DetachedStartResult> orchestrator_start_detached(const DetachedStartArgs& args,
                                                        const DetachedStartLimits& limits) {
    // The trimmed path is the one used in the host's arguments and in every payload.
    std::string workspace = trim(args.workspace_path);
    if (workspace.empty()) return make_error("workspacePath is required");

    DetachedStartResult result;
    result.docker = is_docker_backend(args.sandbox_backend);
    // A given run id is kept as is, untrimmed; it also names the container and tags every progress
    // event.
    result.run_id = args.run_id && !is_blank(*args.run_id) ? *args.run_id : uuid_v4();
    if (result.docker) result.container_name = sandbox_container_name(result.run_id);
    Progress progress{result.run_id};
    std::fprintf(
        stderr, "%s",
        fmt::format("[sandbox-create][at={}][runId={}][stage=entry] workspacePath={} sandboxBackend={} container={}\n",
                    now_ms(), result.run_id, workspace, result.docker ? "docker" : "none",
                    result.container_name.value_or("<none>"))
            .c_str());

    auto port = platform::system_assigned_port("127.0.0.1");
    if (!port.ok()) return make_error("Failed to allocate free port: " + port.error());
    result.port = *port;
    result.token = token_or_fresh(args.quillion_token);
    result.host_token = token_or_fresh(args.quillion_host_token);
    result.quillion_url = fmt::format("http://127.0.0.1:{}", result.port);

    Json init = Json::object();
    init["workspacePath"] = workspace;
    init["quillionUrl"] = result.quillion_url;
    init["port"] = result.port;
    init["sandboxBackend"] = result.docker ? "docker" : "none";
    init["containerName"] = opt_json(result.container_name);
    progress.send("init", "Starting sandbox...", init);

    bool any_override = false;
    if (result.docker) {
        auto candidates = docker_candidates();
        Json config = Json::object();
        config["candidates"] = candidates;
        config["resolvedDockerBin"] = candidates.empty() ? Json(nullptr) : Json(candidates.front());
        // Only whether each override variable is set is reported, never its value.
        bool q = env_var("QUILLION_DOCKER_BIN").has_value();
        bool qn = env_var("QUILLN_DOCKER_BIN").has_value();
        bool d = env_var("DOCKER_BIN").has_value();
        config["hasQuillionDockerBinOverride"] = q;
        config["hasQuillnDockerBinOverride"] = qn;
        config["hasDockerBinOverride"] = d;
        progress.send("docker.config", "Inspecting Docker configuration...", config);
    }
    any_override = env_var("QUILLION_DOCKER_BIN") || env_var("QUILLN_DOCKER_BIN") || env_var("DOCKER_BIN");

    auto program = locate_sidecar("quillion-orchestrator", "quillion");
    // The label says whether the program came from PATH or the bundled sidecar; only this label,
    // not the program path, goes into the payloads.
    std::string label = program.on_path ? "path:quillion" : "sidecar:quillion-orchestrator";
    SpawnOptions spawn;
    spawn.program = program.program;
    spawn.args = detached_host_args(workspace, result.port, result.run_id, result.docker);
    // Only the two tokens are set for the host here.
    spawn.env = {{"QUILLION_TOKEN", result.token}, {"QUILLION_HOST_TOKEN", result.host_token}};

    Json spawn_config = Json::object();
    spawn_config["command"] = label;
    spawn_config["workspacePath"] = workspace;
    spawn_config["quillionUrl"] = result.quillion_url;
    spawn_config["argCount"] = spawn.args.size();
    spawn_config["hasDockerOverrides"] = any_override;
    progress.send("spawn.config", "Launching sandbox host...", spawn_config);

    auto spawned = spawn_process(spawn);
    if (!spawned.ok()) {
        Json payload = Json::object();
        payload["error"] = spawned.error();
        payload["command"] = label;
        progress.send("spawn.error", "Failed to launch sandbox host.", payload);
        return make_error("Failed to start quillion orchestrator: " + spawned.error());
    }
    // The host detaches itself; our handles are released at once.
    spawned = make_error("released");
    progress.log("spawn", "launched quillion sidecar for detached sandbox host");
    progress.send("spawned", "Sandbox process launched. Waiting for Lanterna server...",
                  Json{{"quillionUrl", result.quillion_url}});

    auto wait_start = SteadyClock::now();
    // The limit depends on the backend, and the elapsed time is compared in whole seconds.
    auto limit = result.docker ? limits.docker_wait : limits.plain_wait;
    auto elapsed_ms = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - wait_start).count());
    };
    std::optional<std::string> last_error, container_state, probe_error;
    std::optional<SteadyClock::time_point> last_probe, last_waiting;
    bool healthy = false;
    while (std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - wait_start) < limit) {
        // The container is inspected at once on the first pass, then at most every 1.5 seconds.
        if (result.docker && (!last_probe || SteadyClock::now() - *last_probe >= 1500ms)) {
            last_probe = SteadyClock::now();
            auto probe = probe_container(*result.container_name);
            // An error is reported only when it differs from the previous one, so a repeating
            // failure is reported once; an error that clears is recorded silently.
            if (probe.error && probe.error != probe_error) {
                Json payload = Json::object();
                payload["containerName"] = *result.container_name;
                payload["error"] = *probe.error;
                payload["elapsedMs"] = elapsed_ms();
                progress.send("docker.inspect", "Docker inspect returned an error while probing sandbox container.",
                              payload);
            }
            probe_error = probe.error;
            // Any change of state, including the container appearing or vanishing, is reported; an
            // unset state reads "not-created".
            if (probe.state != container_state) {
                Json payload = Json::object();
                payload["containerName"] = *result.container_name;
                payload["containerState"] = opt_json(probe.state);
                payload["elapsedMs"] = elapsed_ms();
                progress.send("docker.container",
                              fmt::format("Sandbox container: {}", probe.state.value_or("not-created")), payload);
            }
            container_state = probe.state;
        }

        HttpRequest health;
        health.url = result.quillion_url + "/health";
        health.timeout = kRequestTimeout;
        auto answer = http_send(health);
        if (answer.ok() && answer->success()) {
            Json payload = Json::object();
            payload["quillionUrl"] = result.quillion_url;
            payload["elapsedMs"] = elapsed_ms();
            payload["containerState"] = opt_json(container_state);
            progress.send("lanterna.healthy", "Lanterna server is ready.", payload);
            healthy = true;
            break;
        }
        // The last failure is kept for the time-out text: either a status such as "HTTP 502" or
        // the transport error.
        last_error = answer.ok() ? fmt::format("HTTP {}", answer->status) : answer.error();

        // Waiting updates are throttled to about one per 850 ms, so a fast failing loop does not
        // report every 200 ms attempt.
        if (!last_waiting || SteadyClock::now() - *last_waiting > 850ms) {
            last_waiting = SteadyClock::now();
            Json payload = Json::object();
            payload["quillionUrl"] = result.quillion_url;
            payload["elapsedMs"] = elapsed_ms();
            payload["lastError"] = opt_json(last_error);
            payload["containerState"] = opt_json(container_state);
            payload["containerProbeError"] = opt_json(probe_error);
            progress.send("lanterna.waiting", "Waiting for Lanterna server...", payload);
        }
        std::this_thread::sleep_for(200ms);
    }

    // Reached only when the limit passes without a healthy answer. The failure goes out as an
    // "error" event and a stderr line before the error is returned.
    if (!healthy) {
        auto ms = elapsed_ms();
        std::string text = detached_timeout_text(ms, result.quillion_url, last_error, container_state, probe_error);
        Json payload = Json::object();
        payload["error"] = text;
        payload["elapsedMs"] = ms;
        payload["quillionUrl"] = result.quillion_url;
        payload["containerState"] = opt_json(container_state);
        payload["containerProbeError"] = opt_json(probe_error);
        progress.send("error", "Sandbox failed to start.", payload);
        progress.log("timeout", fmt::format("health wait timed out after {}ms error={}", ms, text));
        return make_error(text);
    }
    progress.log("complete",
                 fmt::format("detached sandbox host ready in {}ms url={}", elapsed_ms(), result.quillion_url));
    // A missing owner token does not fail the start; the result simply has none.
    result.owner_token = request_owner_token(result.quillion_url, result.host_token, kDetachedOwnerTokenBody);
    return result;
}

}  // namespace lanterna
