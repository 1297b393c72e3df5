/*
 * Starts, stops and describes the router sidecar process and answers the router commands. One
 * mutex in the shared Impl guards the remembered settings and the SupervisedProcess, and every
 * *_locked method expects the caller to hold it. A start first stops any running child, then
 * spawns and watches attempts until one counts as started, and only then records the settings and
 * hands the child to supervision. Restarts after an unexpected exit go back through start_locked
 * with the recorded settings.
 */
#include "opencode_router/opencode_router_manager.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "core/text.h"
#include "opencode_router/opencode_router_program.h"
#include "paths/paths.h"
#include "platform/process.h"
#include "supervision/sidecar_program.h"
#include "supervision/supervised_process.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

// Keeps the output gathered while watching startup so that process.adopt receives it along with
// the child.
struct Attempt {
    SpawnedProcess spawned;
    std::string out;
    std::string err;
};

// One spawn and its startup watch: healthy, or 5 seconds without an exit, count as started.
Result<Attempt> attempt_start(const OpenCodeRouterStart& request, std::uint16_t port) {
    SpawnOptions spawn;
    spawn.program = locate_sidecar("zudivodu-rozaza", "zudivodu-rozaza").program;
    spawn.args = router_serve_args(request.workspace_path, request.opencode_url);
    spawn.env = router_serve_env(port, request.username, request.password);
    spawn.cwd = fs::path(request.workspace_path);
    auto spawned = spawn_process(spawn);
    // start_locked recognises a spawn failure by this exact prefix, so changing the text changes
    // its retry decisions.
    if (!spawned.ok()) return make_error("Failed to start opencodeRouter: " + spawned.error());
    Attempt attempt{std::move(spawned).value(), {}, {}};
    if (router_health(port)) return attempt;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Without an event for 80ms, health is polled again. Output events are collected, and an
        // error or an exit kills the child and fails the attempt.
        auto event = attempt.spawned.events.next_for(80ms);
        if (!event) {
            if (router_health(port)) return attempt;
            continue;
        }
        switch (event->kind) {
            case ProcessEventKind::Stdout: attempt.out += event->data; break;
            case ProcessEventKind::Stderr: attempt.err += event->data; break;
            case ProcessEventKind::Error:
                (void)attempt.spawned.child.kill();
                return make_error("OpenCodeRouter failed during startup: " + event->data);
            case ProcessEventKind::Terminated:
                (void)attempt.spawned.child.kill();
                return make_error(router_startup_exit_message(event->exit_code, attempt.out, attempt.err));
        }
    }
    // The 5 seconds ran out without an exit, so the attempt counts as started even though no
    // health check succeeded.
    return attempt;
}

}  // namespace

Json to_json(const OpenCodeRouterInfo& i) {
    Json j = Json::object();
    j["running"] = i.running;
    j["version"] = json_opt(i.version);
    j["workspacePath"] = json_opt(i.workspace_path);
    j["opencodeUrl"] = json_opt(i.opencode_url);
    j["healthPort"] = i.health_port ? Json(*i.health_port) : Json(nullptr);
    j["pid"] = i.pid ? Json(*i.pid) : Json(nullptr);
    j["lastStdout"] = json_opt(i.last_stdout);
    j["lastStderr"] = json_opt(i.last_stderr);
    return j;
}

// Held by shared_ptr so the restart closure can keep a weak reference to it and do nothing once
// the manager is gone.
struct OpenCodeRouterManager::Impl : std::enable_shared_from_this<OpenCodeRouterManager::Impl> {
    std::mutex mutex;
    std::optional<std::string> version;
    std::optional<std::string> workspace_path, opencode_url, opencode_username, opencode_password;
    std::optional<std::uint16_t> health_port;
    SupervisedProcess process;

    void wire_restarts();
    void stop_locked();
    OpenCodeRouterInfo info_locked();
    Result<OpenCodeRouterInfo> start_locked(const OpenCodeRouterStart& request);
};

void OpenCodeRouterManager::Impl::wire_restarts() {
    std::weak_ptr<Impl> weak = weak_from_this();
    SupervisionHooks hooks;
    hooks.exit_message = [](int code) { return fmt::format("OpenCodeRouter exited (code {}).", code); };
    // The same workspace, engine and health port again; nothing when the workspace has been forgotten.
    hooks.restart_action = [weak]() -> std::optional<RestartAction> {
        // Takes the mutex itself, because this runs later and not inside a locked call.
        // start_locked stops the current process before spawning a new one.
        return [weak] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex);
            if (!self->process.restart_still_wanted()) return;
            std::string path = trim(self->workspace_path.value_or(""));
            // stop_locked clears workspace_path, so a restart that fires after an explicit stop
            // finds it empty and returns.
            if (path.empty()) return;
            OpenCodeRouterStart request{path, self->opencode_url, self->opencode_username, self->opencode_password,
                                        self->health_port};
            (void)self->start_locked(request);
        };
    };
    process.set_hooks(std::move(hooks));
}

void OpenCodeRouterManager::Impl::stop_locked() {
    (void)process.stop();
    version.reset();
    workspace_path.reset();
    opencode_url.reset();
    opencode_username.reset();
    opencode_password.reset();
    health_port.reset();
}

OpenCodeRouterInfo OpenCodeRouterManager::Impl::info_locked() {
    OpenCodeRouterInfo i;
    with_process_state(i, process.snapshot());
    i.version = version;
    i.workspace_path = workspace_path;
    i.opencode_url = opencode_url;
    i.health_port = health_port;
    return i;
}

Result<OpenCodeRouterInfo> OpenCodeRouterManager::Impl::start_locked(const OpenCodeRouterStart& request) {
    stop_locked();
    // A fixed port gets one try. Otherwise each of up to five tries gets a fresh port from
    // free_port, and a failing free_port returns its error immediately through TRY.
    int attempts = request.health_port ? 1 : 5;
    std::optional<Attempt> started;
    std::uint16_t port = 0;
    std::string last_message;
    int made = 0;
    for (int i = 0; i < attempts; ++i) {
        if (request.health_port) {
            port = *request.health_port;
        } else {
            TRY(auto fresh, free_port());
            port = fresh;
        }
        ++made;
        bool spawn_failed = false;
        auto attempt = attempt_start(request, port);
        if (attempt.ok()) {
            started = std::move(attempt).value();
            break;
        }
        last_message = attempt.error();
        spawn_failed = starts_with(last_message, "Failed to start opencodeRouter: ");
        if (attempts == 1) return make_error(last_message);
        // Only a spawn failure or a port clash is retried. Example: a clash on the first port and
        // an early exit for another reason on the second ends the loop with "after 2 attempts".
        if (!spawn_failed && !is_port_clash(last_message)) break;
    }
    if (!started)
        return make_error(fmt::format("Failed to start OpenCodeRouter after {} attempts: {}", made, last_message));

    // Recorded only on success. stop_locked already reset them, so a failed start leaves every
    // setting empty.
    workspace_path = request.workspace_path;
    opencode_url = request.opencode_url;
    opencode_username = request.username;
    opencode_password = request.password;
    health_port = port;
    process.adopt(std::move(started->spawned), started->out, started->err);
    return info_locked();
}

// wire_restarts needs weak_from_this, which only works once make_shared has produced an owner, so
// it cannot be called from Impl's constructor.
OpenCodeRouterManager::OpenCodeRouterManager() : impl_(std::make_shared<Impl>()) { impl_->wire_restarts(); }
// A manager that goes away takes its child with it.
OpenCodeRouterManager::~OpenCodeRouterManager() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->process.holds_child()) impl_->stop_locked();
}

void OpenCodeRouterManager::stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_locked();
}

Result<OpenCodeRouterInfo> OpenCodeRouterManager::start(const OpenCodeRouterStart& request) {
    std::lock_guard lock(impl_->mutex);
    return impl_->start_locked(request);
}

OpenCodeRouterInfo OpenCodeRouterManager::snapshot() {
    std::lock_guard lock(impl_->mutex);
    return impl_->info_locked();
}

std::optional<std::uint16_t> OpenCodeRouterManager::health_port() {
    std::lock_guard lock(impl_->mutex);
    return impl_->health_port;
}

void OpenCodeRouterManager::remember_version(const std::string& version) {
    std::lock_guard lock(impl_->mutex);
    impl_->version = version;
}

void OpenCodeRouterManager::set_tuning(RestartTuning tuning) { impl_->process.set_tuning(std::move(tuning)); }

// --- the asynchronous commands ---

Result<Json> opencode_router_info(OpenCodeRouterManager& manager) {
    // The snapshot is taken under the lock, and the probing and program runs below happen without
    // holding it.
    auto info = manager.snapshot();
    if (!info.running) {
        // A router that answers health but is not supervised here still counts as running, and its
        // reported opencode URL fills a missing one.
        if (auto health = router_health(info.health_port.value_or(3005))) {
            info.running = true;
            if (!info.opencode_url && health->is_object()) {
                auto oc = health->find("opencode");
                if (oc != health->end() && oc->is_object()) {
                    auto url = oc->find("url");
                    if (url != oc->end() && url->is_string() && !is_blank(url->get<std::string>()))
                        info.opencode_url = trim(url->get<std::string>());
                }
            }
        }
    }
    if (!info.version) {
        auto run = run_router_program({"--version"});
        if (run.ok() && run->status == 0 && !is_blank(run->stdout_text)) {
            info.version = trim(run->stdout_text);
            // Cached in the manager, so later info calls skip the --version run.
            manager.remember_version(*info.version);
        }
    }
    // Fills only the fields that are still missing. pick leaves any field that is already set and
    // ignores blank values.
    if (!info.opencode_url || !info.workspace_path) {
        auto run = run_router_program({"status", "--json"});
        if (run.ok() && run->status == 0) {
            auto json = parse_json(run->stdout_text);
            if (json.ok() && json->is_object()) {
                auto oc = json->find("opencode");
                if (oc != json->end() && oc->is_object()) {
                    auto pick = [&](const char* key, std::optional<std::string>& field) {
                        auto it = oc->find(key);
                        if (field || it == oc->end() || !it->is_string()) return;
                        std::string text = trim(it->get<std::string>());
                        if (!text.empty()) field = text;
                    };
                    pick("url", info.opencode_url);
                    pick("directory", info.workspace_path);
                }
            }
        }
    }
    return to_json(info);
}

Result<Json> opencode_router_status(OpenCodeRouterManager& manager) {
    auto run = run_router_program({"status", "--json"});
    if (!run.ok()) return make_error(fmt::format("Failed to {}: {}", "get status", run.error()));
    if (run->status != 0) return make_error(fmt::format("Failed to {}: {}", "get status", run->stderr_text));
    auto json = parse_json(run->stdout_text);
    if (!json.ok()) return make_error(fmt::format("Failed to parse {}: {}", "get status", json.error()));
    auto info = manager.snapshot();
    // Running when supervised here or when a health check at the remembered port (or 3005)
    // answers.
    bool running = info.running || router_health(info.health_port.value_or(3005)).has_value();
    return router_status_record(running, info.health_port, *json);
}

Result<Json> opencode_router_config_set(const std::string& key, const std::string& value) {
    auto run = run_router_program({"config", "set", key, value});
    if (!run.ok()) return make_error("Failed to set config: " + run.error());
    if (run->status != 0) return make_error("Failed to set config: " + run->stderr_text);
    // Success answers JSON null. On failure the program's stderr becomes the error text.
    return Json(nullptr);
}

}  // namespace lanterna
