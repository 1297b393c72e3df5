/*
 * Runs one orchestrator daemon for the engine. start_for_engine stops any earlier daemon, then
 * spawns a new one on a free loopback port with a fresh control token, writes the auth file,
 * adopts the child and waits for health. A shared Impl holds the data directory, the restart
 * source and the supervised process under one mutex, which is released before status queries,
 * shutdown requests and the engine's restart source run. Supervision hooks hold Impl only weakly,
 * so once the manager is gone a crash does nothing. The free command functions look up the
 * endpoint on each call and forward workspace requests, passing decoder errors through without a
 * prefix.
 */
#include "orchestrator/orchestrator_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/crypto.h"
#include "core/env.h"
#include "core/files.h"
#include "core/text.h"
#include "orchestrator/orchestrator_client.h"
#include "paths/paths.h"
#include "supervision/supervised_process.h"

namespace lanterna {

// Owned through a shared_ptr so the supervision hooks can keep a weak_ptr to it. An empty data_dir
// means the default directory.
struct OrchestratorManager::Impl : std::enable_shared_from_this<OrchestratorManager::Impl> {
    std::mutex mutex;
    std::optional<std::string> data_dir;
    EngineRestartSource restart_source;
    SupervisedProcess process;

    // The caller must hold mutex. Once stop has reset data_dir, this falls back to
    // default_orchestrator_data_dir again.
    std::string resolve_data_dir_locked() const { return data_dir.value_or(default_orchestrator_data_dir()); }

    void wire_restarts();
};

void OrchestratorManager::Impl::wire_restarts() {
    // weak_from_this only works once a shared_ptr owns the object, so this runs from the manager's
    // constructor after make_shared rather than from Impl's own constructor.
    std::weak_ptr<Impl> weak = weak_from_this();
    SupervisionHooks hooks;
    // Another daemon instance may still answer for this data directory; then nothing needs restarting.
    hooks.confirm_crash = [weak] {
        auto self = weak.lock();
        // The manager is already destroyed, so the exit is not treated as a crash and nothing
        // restarts.
        if (!self) return false;
        std::string dir;
        {
            std::lock_guard lock(self->mutex);
            dir = self->resolve_data_dir_locked();
        }
        // The status query runs after the lock is released and is given the process's last stderr;
        // a crash is confirmed only when the status reports the daemon as not running.
        return !orchestrator_status(dir, self->process.captured().last_stderr).running;
    };
    // A daemon crash restarts the engine start as a whole, when the engine has a project to restart.
    hooks.restart_action = [weak]() -> std::optional<RestartAction> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        EngineRestartSource source;
        {
            std::lock_guard lock(self->mutex);
            // The source is copied under the lock and called after it is released.
            source = self->restart_source;
        }
        if (!source) return std::nullopt;
        // Taken without the orchestrator mutex: the engine mutex is never taken while holding ours.
        auto engine_start = source();
        if (!engine_start) return std::nullopt;
        // The action holds self strongly, so Impl outlives the manager until the delayed restart
        // has run.
        return [self, engine_start = std::move(*engine_start)] {
            // The engine start stops the daemon first, which resets the count; a crash loop must keep backing
            // off and end after the last attempt, so the count survives that stop.
            auto consecutive = self->process.consecutive_restarts();
            engine_start();
            // Example: three restarts so far, engine_start's stop drops the count to 0, and this
            // line raises it back to 3, so the next backoff is computed from 3.
            self->process.keep_consecutive_at_least(consecutive);
        };
    };
    process.set_hooks(std::move(hooks));
}

OrchestratorManager::OrchestratorManager() : impl_(std::make_shared<Impl>()) { impl_->wire_restarts(); }
// A manager that goes away stops the daemon it holds (and only then: a daemon of another run is left alone).
OrchestratorManager::~OrchestratorManager() {
    if (impl_->process.holds_child()) stop();
}

std::string OrchestratorManager::resolve_data_dir() {
    std::lock_guard lock(impl_->mutex);
    return impl_->resolve_data_dir_locked();
}

void OrchestratorManager::record_spawn(SpawnedProcess spawned, const std::string& data_dir) {
    std::lock_guard lock(impl_->mutex);
    impl_->data_dir = data_dir;
    impl_->process.adopt(std::move(spawned));
}

void OrchestratorManager::stop() {
    std::optional<ChildProcess> child;
    std::string dir;
    {
        std::lock_guard lock(impl_->mutex);
        // The child handle and the directory are taken under the lock so that the HTTP shutdown
        // request and the kill happen without it.
        child = impl_->process.begin_stop(false);
        dir = impl_->resolve_data_dir_locked();
    }
    // Shutdown goes to the endpoint recorded for the data directory. With no record, only a held
    // child can be killed; with neither, nothing is signalled.
    if (auto daemon = recorded_orchestrator_endpoint(dir)) {
        auto answer = orchestrator_request_shutdown(*daemon);
        if (!answer.ok()) {
            auto message =
                fmt::format("Failed to request orchestrator shutdown at {}: {}", daemon->base_url, answer.error());
            // The failure is only printed, because stop never returns an error.
            std::fprintf(stderr, "[orchestrator] Failed to request shutdown: %s\n", message.c_str());
            if (child) (void)child->kill();
        }
        // Answered: the daemon shuts down by itself; the handle is only released.
    } else if (child) {
        (void)child->kill();
    }
    std::error_code ec;
    // Errors go into ec and are dropped, so an auth file that is already gone is fine.
    fs::remove(fs::path(dir) / kOrchestratorAuthFileName, ec);
    std::lock_guard lock(impl_->mutex);
    impl_->process.finish_stop();
    // Clearing data_dir makes the next resolve_data_dir return the default directory.
    impl_->data_dir.reset();
}

Result<OrchestratorEngineStarted> OrchestratorManager::start_for_engine(const OrchestratorEngineStart& request) {
    // stop resets data_dir, so the resolve on the next line always yields the default directory.
    stop();
    std::string dir = resolve_data_dir();
    // free_port closes its probe socket before returning; the daemon binds the port later. On
    // failure TRY returns before anything is spawned.
    TRY(auto daemon_port, free_port());
    OrchestratorSpawnOptions options;
    options.data_dir = dir;
    options.daemon_host = "127.0.0.1";
    options.daemon_port = daemon_port;
    options.opencode_bin = request.bin_path;
    options.opencode_host = "127.0.0.1";
    options.opencode_workdir = request.project_dir;
    options.opencode_port = request.engine_port;
    options.opencode_username = request.username;
    options.opencode_password = request.password;
    // No page calls the daemon: it gets no CORS origin, and a fresh secret it must see on every call.
    options.control_token = random_hex(64);
    options.dev_mode = request.dev_mode;
    options.enable_exa = request.enable_exa;
    // If the spawn fails, the restart source and the recorded process are left as stop left them.
    TRY(auto spawned, spawn_orchestrator_daemon(options));
    (void)write_orchestrator_auth_file(dir, request.username, request.password, request.project_dir);
    {
        std::lock_guard lock(impl_->mutex);
        // The restart source is in place before the child is adopted, so an early crash already
        // finds it.
        impl_->restart_source = request.restart_source;
    }
    record_spawn(std::move(spawned), dir);

    OrchestratorEngineStarted started;
    started.daemon_base_url = fmt::format("http://127.0.0.1:{}", daemon_port);
    // The limit comes from the environment variable through orchestrator_start_timeout_ms.
    auto timeout = orchestrator_start_timeout_ms(env_var("QUILLION_ORCHESTRATOR_START_TIMEOUT_MS"));
    auto wait_start = std::chrono::steady_clock::now();
    auto health = wait_for_orchestrator_health({started.daemon_base_url, options.control_token}, timeout);
    if (!health.ok()) {
        // The whole time-out unless the daemon said early that its engine cannot start.
        auto waited = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wait_start)
                .count());
        // The reported wait is capped at the timeout. Example: timeout 30000, measured 30012, so
        // the message says 30000ms.
        return make_error(
            fmt::format("Failed to start orchestrator (waited {}ms): {}", std::min(waited, timeout), health.error()));
    }
    // A healthy answer without an opencode entry still fails the start.
    if (!health->report.opencode) return make_error("Orchestrator did not report OpenCode status");
    started.opencode = *health->report.opencode;
    started.health = std::move(health).value();
    return started;
}

OrchestratorCaptured OrchestratorManager::captured() {
    std::lock_guard lock(impl_->mutex);
    // Output is copied under the lock so callers can inspect it after the lock is released.
    auto output = impl_->process.captured();
    return {impl_->resolve_data_dir_locked(), output.last_stdout, output.last_stderr};
}

OrchestratorStatus OrchestratorManager::status() {
    // The copy is taken under the lock and the status query runs without it.
    auto copy = captured();
    return orchestrator_status(copy.data_dir, copy.last_stderr);
}

Result<OrchestratorEndpoint> OrchestratorManager::endpoint() {
    auto s = status();
    if (!s.report.daemon) return make_error("orchestrator daemon is not running");
    // A missing or unreadable token file yields an empty token, not an error.
    return OrchestratorEndpoint{s.report.daemon->base_url, read_orchestrator_token_file(s.data_dir).value_or("")};
}

Result<std::string> OrchestratorManager::base_url() {
    TRY(auto daemon, endpoint());
    return daemon.base_url;
}

void OrchestratorManager::set_restart_source(EngineRestartSource source) {
    std::lock_guard lock(impl_->mutex);
    impl_->restart_source = std::move(source);
}

void OrchestratorManager::set_tuning(RestartTuning tuning) { impl_->process.set_tuning(std::move(tuning)); }

Result<Json> orchestrator_status_command(OrchestratorManager& manager) { return to_json(manager.status()); }

Result<Json> orchestrator_workspace_activate(OrchestratorManager& manager, const std::string& workspace_path,
                                             const std::optional<std::string>& name) {
    std::string path = trim(workspace_path);
    if (path.empty()) return make_error("workspacePath is required");
    TRY(auto base, manager.endpoint());
    auto workspace = orchestrator_add_workspace(base, path, true, name);
    if (!workspace.ok()) {
        // Decoder errors already carry their own prefix, so they are passed through unchanged
        // instead of being wrapped a second time.
        if (starts_with(workspace.error(), "Failed to parse orchestrator response: "))
            return make_error(workspace.error());
        return make_error("Failed to add workspace: " + workspace.error());
    }
    if (auto st = orchestrator_activate_workspace(base, workspace->id); !st.ok())
        return make_error("Failed to activate workspace: " + st.error());
    orchestrator_warm_workspace_path(base, workspace->id);
    return to_json(*workspace);
}

Result<Json> orchestrator_instance_dispose(OrchestratorManager& manager, const std::string& workspace_path) {
    std::string path = trim(workspace_path);
    if (path.empty()) return make_error("workspacePath is required");
    TRY(auto base, manager.endpoint());
    // The workspace is added or looked up first only to obtain the id that the dispose call needs.
    auto workspace = orchestrator_add_workspace(base, path, false, std::nullopt);
    if (!workspace.ok()) {
        if (starts_with(workspace.error(), "Failed to parse orchestrator response: "))
            return make_error(workspace.error());
        return make_error("Failed to ensure workspace: " + workspace.error());
    }
    auto disposed = orchestrator_dispose_instance(base, workspace->id);
    if (!disposed.ok()) {
        if (starts_with(disposed.error(), "Failed to parse orchestrator response: "))
            return make_error(disposed.error());
        return make_error("Failed to dispose instance: " + disposed.error());
    }
    return Json(*disposed);
}

}  // namespace lanterna
