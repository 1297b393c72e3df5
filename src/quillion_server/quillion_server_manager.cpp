/*
 * Runs and supervises a single server child process. A start stops any previous child, picks a
 * port and loads or creates tokens for the first workspace path from the app data files, then
 * spawns the sidecar. It waits for health to fetch an owner token, saves the port and hands the
 * child to SupervisedProcess. Crash restarts run through a hook that holds only a weak reference
 * to Impl, and either re-query the restart source or repeat the last options. The stored host,
 * port, URLs and tokens are read and written under Impl's mutex, and the *_locked methods expect
 * the caller to hold it.
 */
#include "quillion_server/quillion_server_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/text.h"
#include "paths/paths.h"
#include "platform/network.h"
#include "platform/process.h"
#include "quillion_server/owner_token.h"
#include "quillion_server/quillion_server_files.h"
#include "quillion_server/quillion_server_launch.h"
#include "quillion_server/quillion_server_ports.h"
#include "supervision/sidecar_program.h"
#include "supervision/supervised_process.h"
#include "workspace/state.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

// Overall limit of one health request, so a server that accepts and never answers cannot hold the
// manager's lock past the 10-second wait.
constexpr auto kRequestTimeout = 3000ms;

// Polls /health every 200 ms for about 10 seconds and returns an empty string on the first
// successful answer. On time-out the error is the last failure seen, either an HTTP status or a
// transport error. Each request may run for 3 seconds, so the whole wait can overrun the deadline
// by up to that much.
Result<std::string> wait_for_server_health(const std::string& base_url) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string last_error = "Lanterna server did not become healthy";
    while (std::chrono::steady_clock::now() < deadline) {
        HttpRequest request;
        request.url = base_url + "/health";
        request.timeout = kRequestTimeout;
        auto answer = http_send(request);
        if (answer.ok() && answer->success()) return std::string();
        last_error =
            answer.ok() ? fmt::format("Lanterna server health check returned {}", answer->status) : answer.error();
        std::this_thread::sleep_for(200ms);
    }
    return make_error(last_error);
}

// Returns only the nanoseconds within the current second (0 to 999999999), used to vary where the
// port scan starts; a clock before the epoch gives 0.
std::uint64_t subsec_nanos() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000);
}

}  // namespace

Json to_json(const QuillionServerInfo& i) {
    Json j = Json::object();
    j["running"] = i.running;
    j["remoteAccessEnabled"] = i.remote_access_enabled;
    j["host"] = json_opt(i.host);
    // Absent numbers are written as JSON null rather than left out.
    j["port"] = i.port ? Json(*i.port) : Json(nullptr);
    j["baseUrl"] = json_opt(i.base_url);
    j["connectUrl"] = json_opt(i.connect_url);
    j["mdnsUrl"] = json_opt(i.mdns_url);
    j["lanUrl"] = json_opt(i.lan_url);
    j["clientToken"] = json_opt(i.client_token);
    j["ownerToken"] = json_opt(i.owner_token);
    j["hostToken"] = json_opt(i.host_token);
    j["pid"] = i.pid ? Json(*i.pid) : Json(nullptr);
    j["lastStdout"] = json_opt(i.last_stdout);
    j["lastStderr"] = json_opt(i.last_stderr);
    return j;
}

// Impl is shared and reference-counted so the restart hook can hold a weak pointer. A restart that
// runs after the manager is gone finds nothing to lock and does nothing.
struct QuillionServerManager::Impl : std::enable_shared_from_this<QuillionServerManager::Impl> {
    std::mutex mutex;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> base_url, connect_url, mdns_url, lan_url;
    std::optional<std::string> client_token, host_token, owner_token;
    bool remote_access_enabled = false;
    SupervisedProcess process;

    // For restarts after a crash: the peers (once a restart went through them) or the options of the last start.
    QuillionServerRestartSource restart_source;
    // Set by the first explicit restart and never cleared, so from then on crash restarts rebuild
    // their options from the restart source.
    bool restart_through_source = false;
    // Written only after a successful spawn, so a failed start leaves the previous options in
    // place for crash restarts.
    std::optional<QuillionServerStartOptions> last_options;

    void wire_restarts();
    std::optional<ChildProcess> stop_locked();
    QuillionServerInfo info_locked();
    Result<QuillionServerInfo> start_locked(const QuillionServerStartOptions& options);
    // `scheduled`: a restart after a crash, dropped when a stop came meanwhile.
    static Result<QuillionServerInfo> restart_with(const std::shared_ptr<Impl>& impl, bool remote_access,
                                                   bool scheduled = false);
};

void QuillionServerManager::Impl::wire_restarts() {
    std::weak_ptr<Impl> weak = weak_from_this();
    SupervisionHooks hooks;
    hooks.exit_message = [](int code) { return fmt::format("Lanterna server exited (code {}).", code); };
    // The hook returns the restart work rather than running it. The work copies the settings under
    // the lock and then releases it, because restart_with calls the restart source, which must not
    // run under the server's lock.
    hooks.restart_action = [weak]() -> std::optional<RestartAction> {
        return [weak] {
            auto self = weak.lock();
            if (!self) return;
            bool through_source;
            std::optional<QuillionServerStartOptions> options;
            bool remote;
            {
                std::lock_guard lock(self->mutex);
                through_source = self->restart_through_source;
                options = self->last_options;
                // Remote access follows the last start's options when there were any, otherwise
                // the current flag.
                remote = options ? options->remote_access : self->remote_access_enabled;
            }
            // Passes scheduled=true so restart_with drops the restart if a stop arrived while the
            // source was being queried.
            if (through_source) {
                (void)restart_with(self, remote, true);
            } else if (options) {
                // Repeating the last start needs no source call, so the still-wanted check and the
                // start happen under one lock.
                std::lock_guard lock(self->mutex);
                if (self->process.restart_still_wanted()) (void)self->start_locked(*options);
            }
        };
    };
    process.set_hooks(std::move(hooks));
}

// Returns the old child so start_locked can wait for it to exit. Every published field is cleared
// so info reports nothing stale between a stop and the next start.
std::optional<ChildProcess> QuillionServerManager::Impl::stop_locked() {
    auto child = process.stop();
    remote_access_enabled = false;
    host.reset();
    port.reset();
    base_url.reset();
    connect_url.reset();
    mdns_url.reset();
    lan_url.reset();
    client_token.reset();
    host_token.reset();
    owner_token.reset();
    return child;
}

// Running state, pid and captured output come from the process snapshot; the rest mirrors the
// fields set by start_locked.
QuillionServerInfo QuillionServerManager::Impl::info_locked() {
    QuillionServerInfo i;
    with_process_state(i, process.snapshot());
    i.remote_access_enabled = remote_access_enabled;
    i.host = host;
    i.port = port;
    i.base_url = base_url;
    i.connect_url = connect_url;
    i.mdns_url = mdns_url;
    i.lan_url = lan_url;
    i.client_token = client_token;
    i.owner_token = owner_token;
    i.host_token = host_token;
    return i;
}

Result<QuillionServerInfo> QuillionServerManager::Impl::start_locked(const QuillionServerStartOptions& options) {
    // Stopping first also clears the URLs and tokens, so if any later step fails the manager
    // reports no server.
    std::optional<ChildProcess> previous = stop_locked();
    // Give the old server a moment to let go of its port, so the workspace keeps the same one.
    if (previous) {
        auto until = std::chrono::steady_clock::now() + 2s;
        while (!previous->exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    }
    // With remote access the server listens on all interfaces; otherwise it listens only on
    // loopback.
    std::string listen_host = options.remote_access ? "0.0.0.0" : "127.0.0.1";
    TRY(auto data_dir, app_data_dir());
    auto state_path = data_dir / kQuillionServerStateFileName;
    auto tokens_path = data_dir / kQuillionServerTokensFileName;
    TRY(auto state, read_quillion_server_state(state_path));

    // The first workspace path, untrimmed, keys the token store and sets the working directory. An
    // empty list gives an empty key.
    std::string key = options.workspace_paths.empty() ? std::string() : options.workspace_paths.front();
    // The bind probe tests the same host the server will listen on.
    PortProbes probes{
        [&](std::uint16_t p) { return platform::try_bind(listen_host, p).ok(); },
        [&] { return platform::system_assigned_port(listen_host); },
    };
    TRY(auto chosen_port, choose_server_port(state, key, subsec_nanos(), probes));

    TRY(auto store, read_quillion_server_tokens(tokens_path));
    QuillionServerTokens tokens;
    // An existing entry reuses that workspace's tokens across starts. A new entry gets two fresh
    // UUIDs and is written before spawning, and a failed write aborts the start.
    if (auto* found = store.find(key)) {
        tokens = *found;
    } else {
        tokens.client_token = uuid_v4();
        tokens.host_token = uuid_v4();
        tokens.updated_at = now_ms();
        store.workspaces.emplace_back(key, tokens);
        TRY_STATUS(write_quillion_server_tokens(tokens_path, store));
    }

    SpawnOptions spawn;
    spawn.program = locate_sidecar("quillion-server", "quillion-server").program;
    spawn.args = quillion_server_args(listen_host, chosen_port, options);
    spawn.env = quillion_server_env(options, tokens.client_token, tokens.host_token);
    // A blank key runs the server in the current directory.
    spawn.cwd = key.empty() ? fs::path(".") : fs::path(key);
    auto spawned = spawn_process(spawn);
    // Nothing has been recorded yet, so a failed spawn leaves the state cleared by stop_locked and
    // the state file untouched.
    if (!spawned.ok()) return make_error("Failed to start Lanterna server: " + spawned.error());

    remote_access_enabled = options.remote_access;
    host = listen_host;
    port = chosen_port;
    // The base URL is always loopback, even with remote access, so the health check and
    // owner-token request below go over loopback.
    base_url = fmt::format("http://127.0.0.1:{}", chosen_port);
    client_token = tokens.client_token;
    host_token = tokens.host_token;
    owner_token = tokens.owner_token;
    // Without remote access the connect, mDNS and LAN URLs stay empty.
    if (options.remote_access) {
        auto urls = remote_urls(platform::host_name(), platform::first_lan_ipv4(), chosen_port);
        connect_url = urls.connect_url;
        mdns_url = urls.mdns_url;
        lan_url = urls.lan_url;
    }

    // The owner token is fetched only when none is stored and the server becomes healthy within
    // the wait. If health fails, start still returns info, just without an owner token.
    if (!owner_token && wait_for_server_health(*base_url).ok()) {
        if (auto owner = request_owner_token(*base_url, tokens.host_token, kDesktopOwnerTokenBody)) {
            owner_token = owner;
            // Re-reads the token file rather than writing the copy read earlier, so only this
            // entry changes in what is saved. If the read fails or the entry is gone, the owner
            // token lives only in memory. Write errors are ignored.
            if (auto fresh = read_quillion_server_tokens(tokens_path); fresh.ok()) {
                if (auto* entry = fresh->find(key)) {
                    entry->owner_token = owner;
                    entry->updated_at = now_ms();
                    (void)write_quillion_server_tokens(tokens_path, *fresh);
                }
            }
        }
    }

    // The port map is keyed by the trimmed path, while tokens use the untrimmed key.
    std::string trimmed_key = trim(key);
    if (!trimmed_key.empty()) {
        // A named workspace records its own port and drops the preferred port; a blank key stores
        // the port as preferred. A failed state write is ignored.
        state.workspace_ports[trimmed_key] = chosen_port;
        state.preferred_port.reset();
    } else {
        state.preferred_port = chosen_port;
    }
    state.version = 3;
    (void)write_quillion_server_state(state_path, state);

    last_options = options;
    // Output, flags and the policy's spawn time start afresh here, once the health wait and token are done.
    process.adopt(std::move(spawned).value());
    return info_locked();
}

// The hooks are wired after construction because weak_from_this needs the owning shared_ptr to
// exist.
QuillionServerManager::QuillionServerManager() : impl_(std::make_shared<Impl>()) { impl_->wire_restarts(); }
// A manager that goes away takes its child with it.
QuillionServerManager::~QuillionServerManager() {
    std::lock_guard lock(impl_->mutex);
    // Skipped when there is no child.
    if (impl_->process.holds_child()) (void)impl_->stop_locked();
}

void QuillionServerManager::stop() {
    std::lock_guard lock(impl_->mutex);
    (void)impl_->stop_locked();
}

Result<QuillionServerInfo> QuillionServerManager::start(const QuillionServerStartOptions& options) {
    std::lock_guard lock(impl_->mutex);
    return impl_->start_locked(options);
}

QuillionServerInfo QuillionServerManager::info() {
    std::lock_guard lock(impl_->mutex);
    return impl_->info_locked();
}

Result<QuillionServerInfo> QuillionServerManager::restart(std::optional<bool> remote_access) {
    bool remote;
    {
        std::lock_guard lock(impl_->mutex);
        // The flag is set before restarting, so later crash restarts also go through the restart
        // source.
        impl_->restart_through_source = true;
        // Without an argument the current remote setting is kept, which is false after a stop.
        remote = remote_access.value_or(impl_->remote_access_enabled);
    }
    return Impl::restart_with(impl_, remote);
}

Result<QuillionServerInfo> QuillionServerManager::Impl::restart_with(const std::shared_ptr<Impl>& impl, bool remote,
                                                                     bool scheduled) {
    QuillionServerRestartSource source;
    {
        std::lock_guard lock(impl->mutex);
        // The source is copied under the lock and called after the lock is released, since peers
        // are read under their own locks.
        source = impl->restart_source;
    }
    QuillionServerStartOptions options = source ? source() : QuillionServerStartOptions{};
    // Used when the source is missing or gives no paths. Local workspaces from the workspace state
    // are trimmed, blanks are skipped and duplicates are dropped, keeping the stored order. A
    // failed load fails the restart.
    if (options.workspace_paths.empty()) {
        TRY(auto state, load_workspace_state());
        for (const auto& w : state.workspaces) {
            if (w.is_remote()) continue;
            std::string path = trim(w.path);
            if (path.empty()) continue;
            if (std::find(options.workspace_paths.begin(), options.workspace_paths.end(), path) !=
                options.workspace_paths.end())
                continue;
            options.workspace_paths.push_back(path);
        }
    }
    // The argument always overrides whatever the source gave.
    options.remote_access = remote;
    std::lock_guard lock(impl->mutex);
    // Only crash restarts honour a stop that came meanwhile; explicit restarts always go ahead.
    if (scheduled && !impl->process.restart_still_wanted()) return make_error("restart cancelled");
    return impl->start_locked(options);
}

void QuillionServerManager::set_restart_source(QuillionServerRestartSource source) {
    std::lock_guard lock(impl_->mutex);
    impl_->restart_source = std::move(source);
}

// Forwarded to the process without taking the manager's mutex.
void QuillionServerManager::set_tuning(RestartTuning tuning) { impl_->process.set_tuning(std::move(tuning)); }

}  // namespace lanterna
