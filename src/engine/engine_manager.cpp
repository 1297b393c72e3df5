/*
 * EngineManager forwards to a shared Impl that holds the engine state, its supervised process and
 * the stored dependants. Commands lock the Impl mutex, and the *_locked helpers expect that mutex
 * to be held already. Crash restarts go through supervision hooks that hold the Impl only weakly,
 * read the restart parameters under the lock, and run a scheduled start with a copy of the stored
 * dependants.
 */
#include "engine/engine_manager.h"

#include "core/text.h"
#include "engine/engine_dependants.h"
#include "engine/engine_state.h"

namespace lanterna {

// Hooks are wired only after make_shared, because weak_from_this needs the Impl to be owned by a
// shared_ptr already.
EngineManager::EngineManager() : impl_(std::make_shared<Impl>()) { impl_->wire_restarts(); }

// Destruction stops the engine; pending restart actions hold only weak references and do nothing
// once the Impl is gone.
EngineManager::~EngineManager() { stop(); }

void EngineManager::stop() {
    Impl::Lock lock(impl_->mutex);
    impl_->stop_locked();
}

Result<EngineInfo> EngineManager::start(const EngineStartRequest& request, const EngineDependants& dependants) {
    return impl_->start(request, dependants, false);
}

void EngineManager::run_scheduled_start(const EngineStartRequest& request) { impl_->run_scheduled_start(request); }

// Stops the orchestrator, the engine, the quillion server and the router, in that order, all under
// the engine mutex, as the lock order allows.
EngineInfo EngineManager::stop_all(const EngineDependants& deps) {
    Impl::Lock lock(impl_->mutex);
    stop_orchestrator(deps.orchestrator);
    impl_->stop_locked();
    stop_quillion(deps.quillion);
    stop_router(deps.router);
    return impl_->snapshot_locked();
}

// Keeps only the project directory and runtime from the current state. The binary path and sidecar
// preference are reset, and the workspace list shrinks to the project directory alone. The lock is
// released before start is called.
Result<EngineInfo> EngineManager::restart(bool exa, bool remote, const EngineDependants& deps) {
    EngineStartRequest request;
    {
        Impl::Lock lock(impl_->mutex);
        // stop_locked clears the project directory, so restart fails after a stop or before any
        // start.
        if (!impl_->project_dir) return make_error("OpenCode is not configured for a local workspace");
        request.project_dir = *impl_->project_dir;
        request.runtime = impl_->runtime;
    }
    request.prefer_sidecar = false;
    request.opencode_enable_exa = exa;
    request.quillion_remote_access = remote;
    request.workspace_paths = std::vector<std::string>{request.project_dir};
    return impl_->start(request, deps, false);
}

EngineInfo EngineManager::info(OrchestratorManager* orchestrator) {
    Impl::Lock lock(impl_->mutex);
    // With the direct runtime, or with no orchestrator, the answer comes from local state;
    // otherwise the orchestrator is asked while the engine mutex is held.
    if (impl_->runtime == EngineRuntime::Direct || !orchestrator) return impl_->snapshot_locked();
    return orchestrated_engine_info(*orchestrator, impl_->project_dir, impl_->opencode_username,
                                    impl_->opencode_password);
}

std::optional<EngineStartRequest> EngineManager::restart_parameters() {
    Impl::Lock lock(impl_->mutex);
    return impl_->restart_parameters_locked();
}

EngineConnection EngineManager::connection() {
    Impl::Lock lock(impl_->mutex);
    const Impl& s = *impl_;
    return EngineConnection{s.workspace_paths,   s.project_dir,       s.base_url,
                            s.opencode_username, s.opencode_password, s.bin_path};
}

void EngineManager::set_tuning(EngineTuning tuning) { impl_->process.set_tuning(std::move(tuning)); }

void EngineManager::Impl::wire_restarts() {
    std::weak_ptr<Impl> weak = weak_from_this();
    SupervisionHooks hooks;
    // A crash restarts the engine start with the last start's settings; without a project there is none.
    hooks.restart_action = [weak]() -> std::optional<RestartAction> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        std::optional<EngineStartRequest> params;
        {
            Lock lock(self->mutex);
            params = self->restart_parameters_locked();
        }
        if (!params) return std::nullopt;
        return [weak, params = std::move(*params)] {
            // The weak pointer is locked again when the action runs; if the manager is gone by
            // then, nothing happens.
            if (auto again = weak.lock()) again->run_scheduled_start(params);
        };
    };
    process.set_hooks(std::move(hooks));
}

void EngineManager::Impl::run_scheduled_start(const EngineStartRequest& request) {
    EngineDependants deps;
    {
        Lock lock(mutex);
        // The dependants are copied under the lock and the start runs without it, passing true
        // where the command path passes false.
        deps = dependants;
    }
    (void)start(request, deps, true);
}

void EngineManager::Impl::stop_locked() {
    // Detached: a later event of the stopped child must not touch the next one's state.
    (void)process.stop(true);
    // Resets every field, so restart_parameters then yields nothing and a snapshot reports the
    // direct runtime with no connection details.
    runtime = EngineRuntime::Direct;
    base_url.reset();
    project_dir.reset();
    bin_path.reset();
    workspace_paths.clear();
    hostname.reset();
    port.reset();
    opencode_username.reset();
    opencode_password.reset();
    prefer_sidecar = false;
    opencode_enable_exa = false;
    quillion_remote_access = false;
}

EngineInfo EngineManager::Impl::snapshot_locked() {
    EngineInfo info;
    // The process snapshot fills the process-related fields first; the remaining fields then come
    // from the manager's state.
    with_process_state(info, process.snapshot());
    info.runtime = runtime;
    info.base_url = base_url;
    info.project_dir = project_dir;
    info.hostname = hostname;
    info.port = port;
    info.opencode_username = opencode_username;
    info.opencode_password = opencode_password;
    return info;
}

std::optional<EngineStartRequest> EngineManager::Impl::restart_parameters_locked() const {
    // A missing or blank project directory gives no restart; a present one is trimmed.
    if (!project_dir || is_blank(*project_dir)) return std::nullopt;
    EngineStartRequest r;
    r.project_dir = trim(*project_dir);
    r.prefer_sidecar = prefer_sidecar;
    r.opencode_bin_path = bin_path;
    r.opencode_enable_exa = opencode_enable_exa;
    r.quillion_remote_access = quillion_remote_access;
    r.runtime = runtime;
    r.workspace_paths = workspace_paths;
    return r;
}

// Delays scale by the process tuning, so tests can shorten waits such as the early-exit window.
std::chrono::milliseconds EngineManager::Impl::scaled(std::chrono::milliseconds delay) {
    return process.tuning().scaled(delay);
}

}  // namespace lanterna
