/*
 * Decides where the account service lives and, when that origin is on this computer and silent,
 * runs the lanterna-accounts sidecar there under supervision. account_origin and loopback_origin
 * turn configuration text into a loopback origin and port, and account_service_answers probes it.
 * AccountServiceManager's Impl keeps the supervised process, the running child's options, the last
 * start error and a stopped flag behind one mutex. ensure probes and then spawns; the hooks
 * installed at construction use weak pointers to judge whether an exit was a crash and respawn
 * with the saved options. stop sets the flag and clears the options, which blocks both later
 * starts and restarts.
 */
#include "account/account_service.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <mutex>

#include "core/env.h"
#include "core/executor.h"
#include "core/http_client.h"
#include "core/text.h"
#include "paths/paths.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "supervision/sidecar_program.h"
#include "supervision/supervised_process.h"

#ifndef LANTERNA_ACCOUNT_ORIGIN
// The build may define another default origin.
#define LANTERNA_ACCOUNT_ORIGIN "http://127.0.0.1:47600"
#endif

namespace lanterna {

std::string account_origin() {
    auto configured = env_var("LANTERNA_ACCOUNT_ORIGIN");
    std::string origin =
        configured && !is_blank(*configured) ? trim(*configured) : std::string(LANTERNA_ACCOUNT_ORIGIN);
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

std::optional<LoopbackOrigin> loopback_origin(const std::string& text) {
    std::string origin = trim(text);
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    const std::string scheme = "http://";
    if (!starts_with(to_lower_ascii(origin), scheme)) return std::nullopt;
    std::string authority = to_lower_ascii(origin.substr(scheme.size()));
    // With no path, query, fragment or user info, the authority is only a host and an optional
    // port.
    if (authority.find_first_of("/?#@") != std::string::npos) return std::nullopt;
    std::string host = authority, port_text;
    if (starts_with(authority, "[")) {
        auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        // The brackets are kept so the host compares equal to "[::1]" below.
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            port_text = authority.substr(close + 2);
        }
    } else if (auto colon = authority.find(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return std::nullopt;
    unsigned port = 80;
    if (!port_text.empty()) {
        // The port must be all digits and in 1..65535; "80a", "0" and "70000" are refused.
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
            return std::nullopt;
    }
    // The returned origin keeps its original letter case; only the checks used the lowercased
    // copy.
    return LoopbackOrigin{origin, static_cast<std::uint16_t>(port)};
}

bool account_service_answers(const std::string& origin, std::chrono::milliseconds timeout) {
    // Any connection failure, timeout or unsuccessful response counts as not answering.
    auto request = json_get(origin + "/auth/providers");
    request.connect_timeout = timeout;
    request.timeout = timeout;
    auto response = http_send(request);
    return response && response->success();
}

// Owned through a shared_ptr so hooks and background tasks can hold weak references that go empty
// once the manager is gone.
struct AccountServiceManager::Impl : std::enable_shared_from_this<Impl> {
    std::mutex mutex;
    SupervisedProcess process;
    std::optional<AccountServiceOptions> options;  // of the running child, for restarts
    std::optional<std::string> last_error;
    bool stopped = false;

    void install_hooks();
    AccountServiceStart ensure(const AccountServiceOptions& opts);
    Status spawn_locked(const AccountServiceOptions& opts, const LoopbackOrigin& origin);
};

void AccountServiceManager::Impl::install_hooks() {
    // The hooks are stored in `process`, a member of Impl, so they capture a weak pointer rather
    // than keeping Impl alive.
    std::weak_ptr<Impl> weak = weak_from_this();
    SupervisionHooks hooks;
    hooks.exit_message = [](int code) { return fmt::format("lanterna-accounts exited (code {}).", code); };
    // Another copy may have taken the port meanwhile (a second Lanterna): then nothing needs restarting.
    hooks.confirm_crash = [weak] {
        auto self = weak.lock();
        if (!self) return false;
        std::optional<AccountServiceOptions> opts;
        {
            std::lock_guard lock(self->mutex);
            opts = self->options;
        }
        // A crash is confirmed only while options are held and the origin has stopped answering.
        return opts && !account_service_answers(opts->origin, opts->probe_timeout);
    };
    hooks.restart_action = [weak]() -> std::optional<RestartAction> {
        return [weak] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex);
            // A restart is dropped after stop, once options are cleared, or when the process no
            // longer wants one.
            if (self->stopped || !self->options || !self->process.restart_still_wanted()) return;
            auto origin = loopback_origin(self->options->origin);
            if (origin) (void)self->spawn_locked(*self->options, *origin);
        };
    };
    process.set_hooks(std::move(hooks));
}

// The caller must hold `mutex`; options and the error are updated only here.
Status AccountServiceManager::Impl::spawn_locked(const AccountServiceOptions& opts, const LoopbackOrigin& origin) {
    SpawnOptions spawn;
    spawn.program = opts.program.value_or(locate_sidecar("lanterna-accounts", "lanterna-accounts").program);
    // Bound to the IPv4 loopback even for "localhost", which is where the probe and the page connect first.
    spawn.args = {"--host",
                  origin.origin.find("[::1]") != std::string::npos ? "::1" : "127.0.0.1",
                  "--port",
                  std::to_string(origin.port),
                  "--public-origin",
                  origin.origin,
                  "--exit-with-parent",
                  std::to_string(platform::current_process_id())};
    for (auto& [name, value] : child_env_adjustments()) spawn.env.push_back({name, value});
    auto spawned = spawn_process(spawn);
    if (!spawned) {
        last_error = "Failed to start lanterna-accounts: " + spawned.error();
        return make_error(*last_error);
    }
    // On success the child is handed to supervision and its options kept for restarts.
    process.adopt(std::move(spawned).value());
    options = opts;
    last_error.reset();
    return ok_status();
}

// install_hooks runs after make_shared because weak_from_this needs an owning shared_ptr.
AccountServiceManager::AccountServiceManager() : impl_(std::make_shared<Impl>()) { impl_->install_hooks(); }

AccountServiceManager::~AccountServiceManager() { stop(); }

AccountServiceStart AccountServiceManager::Impl::ensure(const AccountServiceOptions& opts) {
    auto origin = loopback_origin(opts.origin);
    if (!origin) return AccountServiceStart::NotLocal;
    // Probed without the lock: a stop meanwhile is seen below.
    if (account_service_answers(origin->origin, opts.probe_timeout)) return AccountServiceStart::AlreadyAnswering;
    std::lock_guard lock(mutex);
    if (stopped) return AccountServiceStart::Stopped;
    // A child that is still running but missed the probe counts as answering, so a second copy is
    // never spawned.
    if (process.snapshot().running) return AccountServiceStart::AlreadyAnswering;
    return spawn_locked(opts, *origin) ? AccountServiceStart::Started : AccountServiceStart::Failed;
}

AccountServiceStart AccountServiceManager::ensure_running(const AccountServiceOptions& options) {
    return impl_->ensure(options);
}

void AccountServiceManager::ensure_running_in_background(AccountServiceOptions options) {
    std::weak_ptr<Impl> weak = impl_;
    Executor::shared().post([weak, options = std::move(options)] {
        auto self = weak.lock();
        // Only a failed start is written to stderr; every other outcome is silent.
        if (!self || self->ensure(options) != AccountServiceStart::Failed) return;
        std::lock_guard lock(self->mutex);
        std::fprintf(stderr, "%s\n", self->last_error.value_or("lanterna-accounts did not start").c_str());
    });
}

void AccountServiceManager::stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    impl_->options.reset();
    (void)impl_->process.stop(true);
}

// Reports whether the supervised child runs, not whether the origin answers.
bool AccountServiceManager::holds_child() {
    std::lock_guard lock(impl_->mutex);
    return impl_->process.snapshot().running;
}

std::optional<std::string> AccountServiceManager::last_error() {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_error;
}

}  // namespace lanterna
