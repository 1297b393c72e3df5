#include "engine/engine_manager.h"

#include "core/text.h"
#include "engine/engine_dependants.h"
#include "engine/engine_state.h"

namespace lanterna {

namespace {
constexpr std::size_t kTailBytes = 64 * 1024;
constexpr std::size_t kTailKeepChars = 2 * kCapturedOutputChars;
}  // namespace

void OutputTail::add(std::string_view chunk) {
    kept += chunk;
    unsynced += chunk;
    if (kept.size() > kTailBytes) kept = keep_last_chars(kept, kTailKeepChars);
    if (unsynced.size() > kTailBytes) unsynced = keep_last_chars(unsynced, kTailKeepChars);
}

EngineManager::EngineManager() : impl_(std::make_shared<Impl>()) {}

EngineManager::~EngineManager() { stop(); }

void EngineManager::stop() {
    Impl::Lock lock(impl_->mutex);
    impl_->stop_locked();
}

Result<EngineInfo> EngineManager::start(const EngineStartRequest& request, const EngineDependants& dependants) {
    return impl_->start(request, dependants, false);
}

void EngineManager::run_scheduled_start(const EngineStartRequest& request) {
    EngineDependants deps;
    {
        Impl::Lock lock(impl_->mutex);
        deps = impl_->dependants;
    }
    (void)impl_->start(request, deps, true);
}

EngineInfo EngineManager::stop_all(const EngineDependants& deps) {
    Impl::Lock lock(impl_->mutex);
    stop_orchestrator(deps.orchestrator);
    impl_->stop_locked();
    stop_quillion(deps.quillion);
    stop_router(deps.router);
    return impl_->snapshot_locked();
}

Result<EngineInfo> EngineManager::restart(bool exa, bool remote, const EngineDependants& deps) {
    EngineStartRequest request;
    {
        Impl::Lock lock(impl_->mutex);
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
    return EngineConnection{s.workspace_paths, s.project_dir,       s.base_url,
                            s.opencode_username, s.opencode_password, s.bin_path};
}

void EngineManager::set_tuning(EngineTuning tuning) {
    Impl::Lock lock(impl_->mutex);
    impl_->tuning = std::move(tuning);
}

void EngineManager::Impl::stop_locked() {
    stop_requested = true;
    restart_policy.reset();
    if (child) (void)child->kill();
    child.reset();
    record.reset();
    ++spawn_id;
    runtime = EngineRuntime::Direct;
    exited = true;
    base_url.reset();
    project_dir.reset();
    bin_path.reset();
    workspace_paths.clear();
    hostname.reset();
    port.reset();
    opencode_username.reset();
    opencode_password.reset();
    last_stdout.reset();
    last_stderr.reset();
    prefer_sidecar = false;
    opencode_enable_exa = false;
    quillion_remote_access = false;
}

void EngineManager::Impl::sync_output_locked() {
    if (!record) return;
    std::lock_guard rec_lock(record->mutex);
    if (!record->out.unsynced.empty()) append_captured(last_stdout, record->out.unsynced);
    if (!record->err.unsynced.empty()) append_captured(last_stderr, record->err.unsynced);
    record->out.unsynced.clear();
    record->err.unsynced.clear();
}

EngineInfo EngineManager::Impl::snapshot_locked() {
    sync_output_locked();
    if (child && exited) child.reset();
    EngineInfo info;
    info.running = child.has_value();
    info.runtime = runtime;
    info.base_url = base_url;
    info.project_dir = project_dir;
    info.hostname = hostname;
    info.port = port;
    info.opencode_username = opencode_username;
    info.opencode_password = opencode_password;
    if (child) info.pid = child->pid();
    info.last_stdout = last_stdout;
    info.last_stderr = last_stderr;
    return info;
}

std::optional<EngineStartRequest> EngineManager::Impl::restart_parameters_locked() const {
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

std::chrono::milliseconds EngineManager::Impl::scaled(std::chrono::milliseconds delay) const {
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(delay.count()) * tuning.time_scale));
}

}  // namespace lanterna
