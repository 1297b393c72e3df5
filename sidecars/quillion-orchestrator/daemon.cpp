/*
 * Runs the orchestrator daemon: it parses flags, ends whatever an earlier run recorded in the data
 * folder and writes a fresh bearer secret. It then launches the engine through DaemonEngine and
 * serves a small HTTP API over a workspace list until a stop is requested. One Daemon object holds
 * the shared state. mutex_ guards the workspace list, self_ and finished_, and write_mutex_
 * serialises save(), which rewrites the state file after each change and is also called back by
 * the engine. run_daemon depends on its order: old processes end before the token file is
 * replaced, the server listens before self_ is filled, and finished_ is set before the last save.
 */
#include "quillion-orchestrator/daemon.h"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <csignal>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "common/answers.h"
#include "common/cli.h"
#include "common/engine.h"
#include "common/stop_signal.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/executor.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/text.h"
#include "engine/engine_launch.h"
#include "net/cors.h"
#include "net/host_rule.h"
#include "net/http_server.h"
#include "orchestrator/orchestrator_daemon.h"
#include "paths/paths.h"
#include "platform/process.h"
#include "quillion-orchestrator/commands.h"
#include "quillion-orchestrator/daemon_engine.h"

namespace lanterna::orchestrator_program {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the listed options and the one switch are accepted. The helper `text` requires a flag and
// refuses blank values with "<name> must not be empty".
Result<DaemonConfig> parse_daemon_flags(const std::vector<std::string>& args) {
    sidecar::FlagSpec spec;
    spec.options = {"--data-dir",      "--daemon-host",      "--daemon-port",   "--opencode-bin",
                    "--opencode-host", "--opencode-workdir", "--opencode-port", "--cors"};
    spec.switches = {"--allow-external"};
    TRY(auto flags, sidecar::parse_flags(args, spec));
    DaemonConfig c;
    auto text = [&](const char* name) -> Result<std::string> {
        TRY(auto value, flags.require(name));
        if (is_blank(value)) return make_error(fmt::format("{} must not be empty", name));
        return value;
    };
    TRY(auto data_dir, text("--data-dir"));
    c.data_dir = data_dir;
    TRY(c.daemon_host, text("--daemon-host"));
    TRY(c.daemon_port, flags.port("--daemon-port", true));
    TRY(c.opencode_bin, text("--opencode-bin"));
    TRY(c.opencode_host, text("--opencode-host"));
    TRY(c.opencode_workdir, text("--opencode-workdir"));
    // --opencode-port is parsed only when given. Otherwise it stays empty and run_daemon picks a
    // free port.
    if (flags.get("--opencode-port")) {
        TRY(auto port, flags.port("--opencode-port"));
        c.opencode_port = port;
    }
    c.allow_external = flags.has("--allow-external");
    // A blank --cors counts as none. With no policy, any request that carries an Origin header is
    // refused.
    if (auto cors = flags.get("--cors"); cors && !is_blank(*cors)) c.cors = trim(*cors);
    return c;
}

// Answers nothing to let a request through, or the refusal to send. Requests without an Origin
// skip the origin check. With cors "*", any Origin passes; otherwise the Origin must equal the
// configured one exactly or the answer is 403.
std::optional<net::Response> check_daemon_call(const DaemonConfig& config, const net::Request& request) {
    auto origin = request.header("Origin");
    bool cors_origin = config.cors && !origin.empty() && (*config.cors == "*" || origin == *config.cors);
    // A page's request names its origin; only the one we were told to serve may call at all.
    if (!origin.empty() && !cors_origin)
        return sidecar::error_answer(403, "origin_forbidden", "this API does not answer pages from other origins");
    // Preflights from the allowed origin pass without the token, since browsers send no
    // Authorization header on them.
    if (request.method == "OPTIONS" && cors_origin) return std::nullopt;
    // The whole header must equal "Bearer " plus the token. An empty token refuses every call.
    if (config.token.empty() || !constant_time_equal(request.header("Authorization"), "Bearer " + config.token))
        return sidecar::error_answer(401, "unauthorized",
                                     "this API needs the daemon's secret (Authorization: Bearer, from the token file "
                                     "in its data folder)");
    return std::nullopt;
}

namespace {

// Polls same_process every 20 ms. True as soon as the process is gone, false once `limit` has
// passed.
bool wait_gone(const platform::ProcessIdentity& identity, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (same_process(identity)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Ends one recorded process (with its group when it leads one). False when it would not go.
bool end_recorded(const platform::ProcessIdentity& recorded) {
    // No live process under the recorded pid means it is already gone. A process that leads its
    // own group is ended together with that group.
    auto now = platform::process_identity(recorded.pid);
    if (!now) return true;
    if (now->process_group == recorded.pid) return end_process_group(recorded.pid, 1s, 5s);
    // Otherwise it gets SIGTERM and one second, then SIGKILL and up to four more.
    platform::signal_process(recorded.pid, SIGTERM);
    if (wait_gone(recorded, 1s)) return true;
    platform::signal_process(recorded.pid, SIGKILL);
    return wait_gone(recorded, 4s);
}

}  // namespace

// Answers one log line per process it acted on. A recorded daemon is skipped when its pid is our
// own or it is no longer running.
std::vector<std::string> end_previous_run(const RecordedProcesses& previous, int own_pid) {
    std::vector<std::string> lines;
    if (previous.daemon && previous.daemon->pid != own_pid && same_process(*previous.daemon)) {
        // Asked first: a daemon that shuts down itself takes its engine along.
        if (previous.daemon_base_url && !is_blank(*previous.daemon_base_url)) {
            // The old daemon is asked with its own token, which is why the token file must still
            // be readable here. The 1.5 s reply is ignored; only the process waits below decide.
            auto request = empty_post(trim(*previous.daemon_base_url) + "/shutdown");
            if (previous.daemon_token)
                request.headers.emplace_back("Authorization", "Bearer " + *previous.daemon_token);
            request.timeout = 1500ms;
            (void)http_send(request);
        }
        // Escalation: 5 s to leave on its own, then SIGTERM and 5 s more, then SIGKILL.
        if (!wait_gone(*previous.daemon, 5s)) {
            platform::signal_process(previous.daemon->pid, SIGTERM);
            if (!wait_gone(*previous.daemon, 5s)) platform::signal_process(previous.daemon->pid, SIGKILL);
        }
        lines.push_back(fmt::format("stopped the previous daemon (pid {})", previous.daemon->pid));
    }
    // Checked after the daemon, so an engine that the old daemon took down on shutdown is already
    // gone and skipped.
    if (previous.engine && same_process(*previous.engine)) {
        bool gone = end_recorded(*previous.engine);
        lines.push_back(fmt::format("{} the engine a previous daemon left running (pid {})",
                                    gone ? "ended" : "could not end", previous.engine->pid));
    }
    return lines;
}

namespace {

std::string url_host(const std::string& host) {
    if (host == "0.0.0.0" || host == "::" || host == "[::]") return "127.0.0.1";
    if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
    return host;
}

// uname's machine name, with x86_64 and aarch64 renamed. This gives "linux-x64" or "linux-arm64",
// other names as reported, and "linux-unknown" when uname fails.
std::string machine_target() {
    struct utsname u {};
    std::string arch = ::uname(&u) == 0 ? std::string(u.machine) : "unknown";
    if (arch == "x86_64") arch = "x64";
    if (arch == "aarch64") arch = "arm64";
    return "linux-" + arch;
}

void log_line(const std::string& line) { std::fprintf(stderr, "[quillion-orchestrator] %s\n", line.c_str()); }

// Shared by the route handlers and the engine callback. Fields are public because run_daemon fills
// them directly.
class Daemon {
public:
    explicit Daemon(DaemonConfig config) : config_(std::move(config)) {}

    DaemonConfig config_;
    // Guards workspaces_, self_ and finished_. engine_view() is always read outside it.
    std::mutex mutex_;
    WorkspaceList workspaces_;
    OrchestratorProcessState self_;
    std::optional<platform::ProcessIdentity> self_identity_;
    std::unique_ptr<DaemonEngine> engine_;
    bool finished_ = false;
    // Serialises save(), including logged_error_, so state file writes never interleave.
    std::mutex write_mutex_;
    // The last error written to standard error, so each distinct error is logged once until it
    // changes.
    std::optional<std::string> logged_error_;

    // A default EngineView until run_daemon has created engine_.
    EngineView engine_view() { return engine_ ? engine_->view() : EngineView{}; }

    Json sidecar_json() const {
        Json j = Json::object();
        auto dir = exe_dir();
        j["dir"] = dir ? Json(dir->string()) : Json(nullptr);
        j["baseUrl"] = nullptr;
        j["manifestUrl"] = nullptr;
        j["target"] = machine_target();
        j["source"] = "local";
        j["opencodeSource"] = "external";
        j["allowExternal"] = config_.allow_external;
        return j;
    }

    Json binaries_json(const EngineView& view) const {
        Json info = Json::object();
        info["path"] = config_.opencode_bin;
        info["source"] = "external";
        info["expectedVersion"] = nullptr;
        info["actualVersion"] = json_opt(view.version);
        Json j = Json::object();
        j["opencode"] = std::move(info);
        return j;
    }

    // The caller must hold mutex_.
    Json workspace_list_locked() const {
        Json list = Json::array();
        for (const auto& w : workspaces_.items()) list.push_back(to_json(w));
        return list;
    }

    // The engine view is taken before mutex_ is locked. ok is true only in the Running phase.
    Json health() {
        auto view = engine_view();
        std::lock_guard lock(mutex_);
        Json j = Json::object();
        j["ok"] = view.phase == EnginePhase::Running;
        j["daemon"] = to_json(self_);
        j["opencode"] = view.opencode ? to_json(*view.opencode) : Json(nullptr);
        j["cliVersion"] = json_opt(view.version);
        j["sidecar"] = sidecar_json();
        j["binaries"] = binaries_json(view);
        j["activeId"] = json_opt(workspaces_.active_id());
        j["workspaceCount"] = workspaces_.items().size();
        j["engine"] = phase_name(view.phase);
        j["restarts"] = view.restarts;
        j["error"] = json_opt(view.error);
        return j;
    }

    // Written on every change; after the last one (`finished_`) the file names no running process.
    void save() {
        std::lock_guard write(write_mutex_);
        auto view = engine_view();
        // Also on standard error, which Lanterna keeps as the daemon's last output.
        if (view.error && view.error != logged_error_) log_line(*view.error);
        logged_error_ = view.error;
        Json j = Json::object();
        {
            std::lock_guard lock(mutex_);
            // Once finished_ is set, daemon, opencode and both process identities are written as
            // null. A later run then finds nothing to end.
            bool live = !finished_;
            j["version"] = kStateFileVersion;
            j["daemon"] = live ? to_json(self_) : Json(nullptr);
            j["opencode"] = live && view.opencode ? to_json(*view.opencode) : Json(nullptr);
            j["cliVersion"] = json_opt(view.version);
            j["sidecar"] = sidecar_json();
            j["binaries"] = binaries_json(view);
            j["workspaces"] = workspace_list_locked();
            j["activeId"] = json_opt(workspaces_.active_id());
            Json processes = Json::object();
            processes["daemon"] = live && self_identity_ ? identity_json(*self_identity_) : Json(nullptr);
            processes["engine"] = live && view.identity ? identity_json(*view.identity) : Json(nullptr);
            j["processes"] = std::move(processes);
        }
        // A failed write is only logged, and the daemon keeps running.
        if (auto st = write_state_file(config_.data_dir, j); !st.ok()) log_line(st.error());
    }

    net::Response workspace_answer(const OrchestratorWorkspace& w) {
        Json j = Json::object();
        j["workspace"] = to_json(w);
        return sidecar::json_answer(200, j);
    }

    // Answers 400 for a bad body, a missing or non-string `path` or a bad `name`. save() runs
    // after the lock is released because it locks mutex_ itself, which a non-recursive std::mutex
    // cannot do twice.
    net::Response add_workspace(net::Request& request) {
        auto body = sidecar::json_object_body(request);
        if (!body.ok()) return sidecar::bad_request(make_error(body.error()));
        if (!body->contains("path")) return sidecar::bad_request(make_error("`path` is required"));
        if (!(*body)["path"].is_string()) return sidecar::bad_request(make_error("`path` must be a string"));
        auto name = sidecar::optional_string(*body, "name");
        if (!name.ok()) return sidecar::bad_request(make_error(name.error()));
        // Declared outside the block so the lock is released before the result is checked and
        // saved.
        Result<OrchestratorWorkspace> added = make_error("");
        {
            std::lock_guard lock(mutex_);
            added = workspaces_.add((*body)["path"].get<std::string>(), *name, now_ms());
        }
        if (!added.ok()) return sidecar::bad_request(make_error(added.error()));
        save();
        return workspace_answer(*added);
    }

    // "{id}/{action}" after a prefix; the id, or none when the rest has another shape.
    static net::Response no_route(const net::Request& request) {
        return sidecar::error_answer(404, "not_found", fmt::format("no route for {} {}", request.method, request.path));
    }

    static net::Response unknown_workspace(const std::string& id) {
        return sidecar::error_answer(404, "workspace_not_found", fmt::format("no workspace with id {}", id));
    }

    // The workspace is copied under the lock. An unknown id answers 404 without saving.
    net::Response activate(const std::string& id) {
        std::optional<OrchestratorWorkspace> found;
        {
            std::lock_guard lock(mutex_);
            if (workspaces_.activate(id, now_ms())) found = *workspaces_.find(id);
        }
        if (!found) return unknown_workspace(id);
        save();
        Json j = Json::object();
        j["workspace"] = to_json(*found);
        j["activeId"] = id;
        return sidecar::json_answer(200, j);
    }

    net::Response workspace_path(const std::string& id) {
        std::lock_guard lock(mutex_);
        auto w = workspaces_.find(id);
        if (!w) return unknown_workspace(id);
        Json j = Json::object();
        j["id"] = w->id;
        j["path"] = w->path;
        return sidecar::json_answer(200, j);
    }

    // Only the path is read under the lock, so the engine call does not hold mutex_ while other
    // routes run.
    net::Response dispose(const std::string& id) {
        std::string path;
        {
            std::lock_guard lock(mutex_);
            auto w = workspaces_.find(id);
            if (!w) return unknown_workspace(id);
            path = w->path;
        }
        auto view = engine_view();
        // The answer names the phase and any error, as in "the engine is <phase>: <error>". A
        // failed dispose answers 502 with the engine's message.
        if (view.phase != EnginePhase::Running)
            return sidecar::error_answer(
                503, "engine_unavailable",
                fmt::format("the engine is {}{}", phase_name(view.phase), view.error ? ": " + *view.error : ""));
        sidecar::EngineClient client(engine_->endpoint());
        if (auto st = client.dispose_instance(path); !st.ok())
            return sidecar::error_answer(502, "engine_error", st.error());
        Json j = Json::object();
        j["disposed"] = true;
        return sidecar::json_answer(200, j);
    }

    void add_routes(net::HttpServer& server) {
        // Loopback names and the bound address only: a rebound DNS name never reaches a route.
        server.set_host_rule(net::HostRule{});
        // Every request passes check_daemon_call before any route runs.
        server.set_guard([this](const net::Request& r) { return check_daemon_call(config_, r); });
        std::optional<net::CorsPolicy> cors;
        // The policy exists only with --cors, and its fixed origin may be "*".
        if (config_.cors) {
            cors.emplace();
            cors->fixed_origin = *config_.cors;
            cors->allow_methods = "GET, POST, OPTIONS";
            cors->allow_headers = "Content-Type, Accept, Authorization";
        }
        // Handlers are wrapped only when a policy exists, and are left as they are otherwise.
        auto with_cors = [&cors](net::Handler handler) {
            return cors ? net::with_cors(*cors, std::move(handler)) : handler;
        };
        net::RouteOptions cheap;
        cheap.blocking = false;
        server.route("GET", "/health",
                     with_cors([this](net::Request&) { return sidecar::json_answer(200, health()); }));
        server.route("GET", "/workspaces", with_cors([this](net::Request&) {
                         std::lock_guard lock(mutex_);
                         Json j = Json::object();
                         j["workspaces"] = workspace_list_locked();
                         j["activeId"] = json_opt(workspaces_.active_id());
                         return sidecar::json_answer(200, j);
                     }));
        server.route("POST", "/workspaces", with_cors([this](net::Request& r) { return add_workspace(r); }));
        server.route_pattern("POST", "/workspaces/{id}/activate",
                             with_cors([this](net::Request& r) { return activate(r.params[0]); }));
        server.route_pattern("GET", "/workspaces/{id}/path",
                             with_cors([this](net::Request& r) { return workspace_path(r.params[0]); }));
        server.route_pattern("POST", "/instances/{id}/dispose",
                             with_cors([this](net::Request& r) { return dispose(r.params[0]); }));
        // Anything else below these paths gets the API's own "no route" answer, not the bare 404.
        for (const auto& [method, prefix] :
             {std::pair{"POST", "/workspaces/"}, std::pair{"GET", "/workspaces/"}, std::pair{"POST", "/instances/"}})
            server.route_prefix(method, prefix, with_cors([](net::Request& r) { return no_route(r); }));
        server.route("POST", "/shutdown", with_cors([](net::Request&) {
                         // The answer goes out first; the main thread then stops the engine and exits.
                         Executor::shared().post_after(50ms, [] { sidecar::request_stop(); });
                         Json j = Json::object();
                         j["ok"] = true;
                         return sidecar::json_answer(200, j);
                     }));
        // With a policy, each OPTIONS path gets a 204 preflight through preflight_answer. The
        // route uses the non-blocking `cheap` options.
        if (cors)
            server.route_prefix(
                "OPTIONS", "/",
                [policy = *cors](net::Request& r) {
                    return net::preflight_answer(policy, r, net::Response::text(204, ""));
                },
                cheap);
    }
};

// The daemon's own credential variables, each with no value, for the engine launch's extra_env.
std::vector<EnvChange> engine_extra_env() {
    std::vector<EnvChange> env;
    // Meant for us: the engine (and every tool it runs) has its own copy in OPENCODE_SERVER_*.
    for (const char* name : {"QUILLION_OPENCODE_USERNAME", "QUILLION_OPENCODE_PASSWORD",
                             "QUILLION_INTERNAL_ALLOW_OPENCODE_CREDENTIALS", kOrchestratorTokenEnv})
        env.push_back({name, std::nullopt});
    return env;
}

}  // namespace

int run_daemon(const std::vector<std::string>& args) {
    auto parsed = parse_daemon_flags(args);
    // Flag errors print the usage text through sidecar::usage_error.
    if (!parsed.ok()) return sidecar::usage_error(kProgram, "daemon run: " + parsed.error(), usage());
    DaemonConfig config = std::move(parsed).value();

    if (auto st = create_dirs(config.data_dir); !st.ok()) {
        log_line(fmt::format("Failed to create {}: {}", config.data_dir.string(), st.error()));
        return 1;
    }
    // The previous run is read before anything is written, so its workspaces, processes and token
    // are still available.
    auto previous = read_previous_run(config.data_dir);
    for (const auto& line : end_previous_run(previous.processes, static_cast<int>(::getpid()))) log_line(line);
    // Written only now: the previous daemon's secret had to stay readable until it was asked to shut down.
    config.token = trim(env_var(kOrchestratorTokenEnv).value_or(""));
    // The secret comes from the environment variable when it is set and non-blank; otherwise it is
    // 64 random hex characters.
    if (config.token.empty()) config.token = random_hex(64);
    if (auto st = write_orchestrator_token_file(config.data_dir.string(), config.token); !st.ok()) {
        log_line(st.error());
        return 1;
    }

    EngineServe launch;
    launch.program = config.opencode_bin;
    launch.host = config.opencode_host;
    launch.workdir = config.opencode_workdir;
    // An explicit --opencode-port is used as given; otherwise free_port picks one, and a failure
    // to pick exits 1.
    if (config.opencode_port) {
        launch.port = *config.opencode_port;
    } else {
        auto port = free_port();
        if (!port.ok()) {
            log_line("Failed to pick a port for the engine: " + port.error());
            return 1;
        }
        launch.port = *port;
    }
    // The credentials are passed to the launch explicitly while extra_env lists the same variable
    // names.
    launch.username = env_var("QUILLION_OPENCODE_USERNAME");
    launch.password = env_var("QUILLION_OPENCODE_PASSWORD");
    launch.extra_env = engine_extra_env();
    // The engine sees the same user files as when Lanterna runs it itself.
    if (auto user_env = engine_user_env(dev_mode()))
        launch.user_env = std::move(user_env).value();
    else
        log_line(user_env.error());

    // Shared ownership lets the engine callback hold the daemon weakly.
    auto daemon_ptr = std::make_shared<Daemon>(config);
    Daemon& daemon = *daemon_ptr;
    daemon.workspaces_.restore(std::move(previous.workspaces), previous.active_id);

    net::HttpServer server;
    daemon.add_routes(server);
    // self_ records the port from listen's result.
    auto bound = server.listen(config.daemon_host, config.daemon_port);
    if (!bound.ok()) {
        log_line(fmt::format("Failed to listen on {}:{}: {}", config.daemon_host, config.daemon_port, bound.error()));
        return 1;
    }
    int pid = static_cast<int>(::getpid());
    daemon.self_ =
        OrchestratorProcessState{static_cast<std::uint32_t>(pid), *bound,
                                 fmt::format("http://{}:{}", url_host(config.daemon_host), *bound), now_ms()};
    daemon.self_identity_ = platform::process_identity(pid);

    EngineSettings settings;
    settings.launch = launch;
    // Held weakly: a late report from an engine task must not reach a daemon that has already returned.
    std::weak_ptr<Daemon> weak = daemon_ptr;
    daemon.engine_ = std::make_unique<DaemonEngine>(settings, [weak] {
        if (auto d = weak.lock()) d->save();
    });
    // Saved before the engine starts, so the state file names this daemon before any engine
    // report.
    daemon.save();
    daemon.engine_->start();

    // Blocks the main thread until a signal or request_stop(). A signal number is logged only when
    // one is given.
    auto signal_number = sidecar::wait_for_stop();
    if (signal_number) log_line(fmt::format("stopping on signal {}", *signal_number));
    // The engine stops first while the server still answers. finished_ is then set under mutex_,
    // so the last save writes no live processes, and only after that does the server stop.
    daemon.engine_->stop();
    {
        std::lock_guard lock(daemon.mutex_);
        daemon.finished_ = true;
    }
    daemon.save();
    server.stop();
    finish_pending_stops();
    return 0;
}

}  // namespace lanterna::orchestrator_program
