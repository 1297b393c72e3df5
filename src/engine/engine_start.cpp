// The engine start: checks and preparation without the lock, then a full stop of the previous engine, then the
// direct or the orchestrator branch, then the dependants.
#include <fmt/format.h>

#include "content/engine_config.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "engine/engine_credentials.h"
#include "engine/engine_dependants.h"
#include "engine/engine_launch.h"
#include "engine/engine_resolution.h"
#include "engine/engine_state.h"
#include "orchestrator/orchestrator_manager.h"

namespace lanterna {

namespace {

// How long a freshly spawned direct child must stay alive before the start counts as good. It is
// passed through scaled where it is used.
constexpr std::chrono::milliseconds kEarlyExitWindow{2000};

// Holds everything the start settles before it takes the engine mutex, plus the resolved
// executable. bin_path stays empty until resolution succeeds.
struct Prepared {
    std::string project_dir;
    std::vector<std::string> workspaces;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    bool dev = false;
    std::optional<fs::path> resource;
    std::optional<fs::path> exe;
    std::string bin_path;
};

// bin_path is set only when it is non-blank; otherwise the request keeps its own default for that
// field.
DependantsRequest dependants_request(const Prepared& p, const std::string& base_url, bool remote_access) {
    DependantsRequest r;
    r.workspace_paths = p.workspaces;
    r.project_dir = p.project_dir;
    r.base_url = base_url;
    r.username = p.username;
    r.password = p.password;
    if (!is_blank(p.bin_path)) r.bin_path = p.bin_path;
    r.remote_access = remote_access;
    return r;
}

}  // namespace

// Preparation runs before the engine mutex is taken, so an invalid project folder, a failed config
// seed or no free port returns an error while the running engine is left alone. The previous
// engine is stopped only after the lock is taken. The restart paths shown pass true for
// keep_restart_count.
Result<EngineInfo> EngineManager::Impl::start(const EngineStartRequest& request, const EngineDependants& deps,
                                              bool keep_restart_count) {
    Prepared p;
    p.project_dir = trim(request.project_dir);
    if (p.project_dir.empty()) return make_error("projectDir is required");
    if (auto made = create_dirs(p.project_dir); !made.ok())
        return make_error(fmt::format("Failed to create projectDir directory: {}", made.error()));
    TRY_STATUS(seed_project_opencode_config(p.project_dir));
    p.workspaces = engine_workspace_list(p.project_dir, request.workspace_paths);
    TRY(p.port, free_port());
    p.dev = dev_mode();
    p.username = generate_engine_credential();
    p.password = generate_engine_credential();

    Lock lock(mutex);
    // Read before the stop, so that a restart can carry the previous child's count forward.
    auto consecutive = process.consecutive_restarts();
    stop_locked();
    // A restart after a crash keeps counting, so a crash loop backs off and ends after the last attempt.
    if (keep_restart_count) process.keep_consecutive_at_least(consecutive);
    stop_orchestrator(deps.orchestrator);
    // Saved so that later restarts can start again with the same managers.
    dependants = deps;

    runtime = request.runtime;
    prefer_sidecar = request.prefer_sidecar;
    opencode_enable_exa = request.opencode_enable_exa;
    workspace_paths = p.workspaces;
    quillion_remote_access = request.quillion_remote_access;

    p.resource = resource_dir();
    p.exe = exe_dir();
    // Lives until start returns. The request's path is therefore the first thing resolution sees,
    // and it stays in the environment through the spawn or the orchestrator call. Without a
    // request path the variable is left as it was.
    BinPathOverride bin_override(request.opencode_bin_path);
    auto resolution = resolve_engine(request.prefer_sidecar, p.resource, p.exe);
    // A failure from this point on returns with the previous engine already stopped.
    if (!resolution.path) return make_error(engine_not_found_message(resolution));
    p.bin_path = resolution.path->string();

    if (request.runtime == EngineRuntime::Direct) {
        // 1. Spawn.
        EngineServe serve;
        serve.program = p.bin_path;
        serve.workdir = p.project_dir;
        serve.port = p.port;
        serve.username = p.username;
        serve.password = p.password;
        TRY(serve.user_env, engine_user_env(p.dev));
        serve.path = enriched_path(sidecar_dirs(p.resource, p.exe));
        auto spawned = spawn_process(engine_serve_options(serve));
        if (!spawned.ok()) return make_error(fmt::format("Failed to start opencode: {}", spawned.error()));

        // 2. Record the child and start its reader.
        process.adopt(std::move(spawned).value());

        // 3. Early-exit check: the reader's own record, never the engine's HTTP API.
        if (auto ended = process.wait_for_end(scaled(kEarlyExitWindow))) {
            // Known dead: the ended child's handle is let go, so no answer reports it running.
            (void)process.snapshot();
            // Builds the message from the exit code and the tails of both output streams that the
            // reader captured.
            return make_error(early_exit_message(ended->exit_code, ended->stdout_tail, ended->stderr_tail));
        }

        // 4. Record the running engine.
        project_dir = p.project_dir;
        bin_path = p.bin_path;
        hostname = "127.0.0.1";
        port = p.port;
        base_url = fmt::format("http://127.0.0.1:{}", p.port);
        opencode_username = p.username;
        opencode_password = p.password;

        // 5. Dependants, with the engine mutex still held.
        start_engine_dependants(deps, dependants_request(p, *base_url, request.quillion_remote_access),
                                [this](const std::string& line) { process.set_last_stderr(line); });
        // Taken while the mutex is still held, so the snapshot shows exactly the state just
        // recorded.
        return snapshot_locked();
    }

    // Orchestrator branch: the daemon starts the engine; the engine mutex is free while we wait for it.
    lock.unlock();
    if (!deps.orchestrator) return make_error("orchestrator manager unavailable");
    OrchestratorEngineStart o;
    o.project_dir = p.project_dir;
    o.bin_path = p.bin_path;
    o.engine_port = p.port;
    o.username = p.username;
    o.password = p.password;
    o.dev_mode = p.dev;
    o.enable_exa = request.opencode_enable_exa;
    std::weak_ptr<Impl> weak = weak_from_this();
    // The orchestrator side calls this to get a restart action. It yields nothing once this
    // manager is gone or has no restart parameters. Otherwise it returns a function that starts
    // again with the saved parameters and dependants and keeps the restart count. The pointer is
    // weak, so the callback never keeps the manager alive.
    o.restart_source = [weak]() -> std::optional<std::function<void()>> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        std::optional<EngineStartRequest> params;
        EngineDependants deps;
        {
            Lock relock(self->mutex);
            params = self->restart_parameters_locked();
            deps = self->dependants;
        }
        if (!params) return std::nullopt;
        return [weak, params = *params, deps] {
            if (auto again = weak.lock()) (void)again->start(params, deps, true);
        };
    };
    // On failure the error returns with the mutex free and no fields written for the new engine.
    TRY(auto engine, start_orchestrated_engine(*deps.orchestrator, o));
    std::string url = fmt::format("http://127.0.0.1:{}", engine.port);

    lock.lock();
    runtime = EngineRuntime::Orchestrator;
    process.adopt_elsewhere();
    project_dir = p.project_dir;
    bin_path = p.bin_path;
    hostname = "127.0.0.1";
    port = engine.port;
    base_url = url;
    opencode_username = p.username;
    opencode_password = p.password;
    lock.unlock();

    // Unlike the direct branch, the mutex is not held here, so the stderr callback takes it
    // briefly for each line.
    start_engine_dependants(deps, dependants_request(p, url, request.quillion_remote_access),
                            [this](const std::string& line) {
                                Lock brief(mutex);
                                process.set_last_stderr(line);
                            });

    // Built from local values rather than a snapshot, because the mutex is no longer held. The pid
    // comes from the orchestrator's answer.
    EngineInfo info;
    info.running = true;
    info.runtime = EngineRuntime::Orchestrator;
    info.base_url = url;
    info.project_dir = p.project_dir;
    info.hostname = "127.0.0.1";
    info.port = engine.port;
    info.pid = engine.pid;
    info.opencode_username = p.username;
    info.opencode_password = p.password;
    return info;
}

}  // namespace lanterna
