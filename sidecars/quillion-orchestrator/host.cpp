/*
 * Implements the `start` command. It parses the flags, fixes the workspace path and the tokens,
 * and may detach into the background. It then either launches a container that runs the same
 * command inside, or hosts the workspace in this process. Hosting here starts the engine and waits
 * for its health, then optionally the router, then the server, each as a HostChild that
 * supervision restarts after a crash. Stop signals are blocked while starting; stop_pending
 * collects one without waiting. Once a stop arrives the children are ended in reverse order. A
 * host.json record sits in the run's data directory while a local host runs.
 */
#include "quillion-orchestrator/host.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "common/cli.h"
#include "common/engine.h"
#include "common/stop_signal.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/text.h"
#include "engine/engine_credentials.h"
#include "engine/engine_launch.h"
#include "engine/engine_resolution.h"
#include "opencode_router/opencode_router_program.h"
#include "orchestrator/orchestrator_daemon.h"
#include "paths/paths.h"
#include "quillion-orchestrator/commands.h"
#include "quillion-orchestrator/job_timer.h"
#include "quillion_server/quillion_server_launch.h"
#include "sandbox/detached_start.h"
#include "sandbox/docker_runner.h"
#include "supervision/sidecar_program.h"
#include "supervision/supervised_process.h"

namespace lanterna::orchestrator_program {
namespace {

using namespace std::chrono_literals;

// The signal collected by stop_pending, so the final log line can name it.
std::optional<int> g_stop_signal;

// Takes a stop signal that arrived while the host was still starting (they are blocked, so they wait for us).
bool stop_pending() {
    if (sidecar::stop_requested()) return true;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    timespec none{0, 0};
    // A zero timeout makes sigtimedwait a poll: it takes a pending signal from the set or fails at
    // once.
    int signal_number = sigtimedwait(&set, nullptr, &none);
    if (signal_number <= 0) return false;
    g_stop_signal = signal_number;
    // After this, sidecar::stop_requested answers true, so later checks need not poll again.
    sidecar::request_stop();
    return true;
}

void say(const std::string& text) {
    // Each line carries a millisecond timestamp and is flushed at once, so a log file receives it
    // even if the host is killed.
    std::fprintf(stderr, "[host][at=%llu] %s\n", static_cast<unsigned long long>(now_ms()), text.c_str());
    std::fflush(stderr);
}

// Leaves the caller: the original process returns false at once (after the middle child, which only forks,
// has ended); the grandchild, in a session of its own and no longer anybody's child but init's, returns true
// with its standard streams on the log file.
Result<bool> detach_into(const std::filesystem::path& log_file) {
    pid_t first = ::fork();
    if (first < 0) return make_error("Failed to detach: " + errno_text(errno));
    if (first > 0) {
        int status = 0;
        // Reaps the middle child, retrying when a signal interrupts the wait, so it does not
        // linger as a zombie.
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    ::setsid();
    pid_t second = ::fork();
    // The middle child exits at once, with status 1 when the second fork failed. The grandchild is
    // not a session leader, so it cannot regain a controlling terminal.
    if (second != 0) ::_exit(second < 0 ? 1 : 0);
    // O_CLOEXEC keeps these descriptors out of programs spawned later; the dup2 copies on 0, 1 and
    // 2 do not carry the flag.
    int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Without a log the output goes nowhere rather than into the caller's pipes.
    int out = log >= 0 ? log : null;
    if (null >= 0) ::dup2(null, 0);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    // Nothing of the caller's may stay open here: a pipe held by us would keep its reader waiting.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::umask(022);
    return true;
}

// Walks PATH split on ':', skipping empty entries, and takes the first regular file the process
// may execute. With PATH "/usr/bin::/bin" it checks /usr/bin, then /bin. found is written only on
// success.
bool file_on_path(const std::string& name, std::string& found) {
    auto path = env_var("PATH");
    if (!path) return false;
    std::size_t start = 0;
    // Using `<=` means the entry after the last ':' is checked too.
    while (start <= path->size()) {
        auto end = path->find(':', start);
        if (end == std::string::npos) end = path->size();
        std::string dir = path->substr(start, end - start);
        if (!dir.empty()) {
            auto candidate = std::filesystem::path(dir) / name;
            if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
                found = candidate.string();
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

// One child of the host: spawned from fixed options and restarted with them after a crash.
class HostChild {
public:
    // Each restart uses the same options_, so a restarted child gets the same program, arguments,
    // environment and folder.
    HostChild(std::string name, SpawnOptions options) : name_(std::move(name)), options_(std::move(options)) {
        SupervisionHooks hooks;
        // Both logs the exit code and returns the text that supervision keeps.
        hooks.exit_message = [this](int code) {
            say(fmt::format("{} exited (code {})", name_, code));
            return fmt::format("{} exited (code {}).", name_, code);
        };
        hooks.restart_action = [this]() -> std::optional<RestartAction> {
            return RestartAction([this] {
                // A restart that fires after stop has begun spawns nothing.
                if (stopping_) return;
                say(fmt::format("restarting {}", name_));
                (void)spawn();
            });
        };
        process_.set_hooks(std::move(hooks));
    }
    ~HostChild() { stop(); }

    Status spawn() {
        auto spawned = spawn_process(options_);
        if (!spawned) return make_error(fmt::format("Failed to start {}: {}", name_, spawned.error()));
        say(fmt::format("{} started (pid {})", name_, spawned->child.pid()));
        process_.adopt(std::move(spawned).value());
        return ok_status();
    }
    bool running() { return process_.snapshot().running; }
    std::string output() {
        // The last captured stdout and stderr, trimmed; used as the reason when the engine exits
        // during start-up.
        auto c = process_.captured();
        return trim(c.last_stdout.value_or("") + "\n" + c.last_stderr.value_or(""));
    }
    void stop() {
        // Runs once: the flag also blocks any restart action that fires later.
        if (stopping_) return;
        stopping_ = true;
        if (process_.holds_child()) {
            say(fmt::format("stopping {}", name_));
            (void)process_.stop(true);
        }
    }

private:
    std::string name_;
    SpawnOptions options_;
    SupervisedProcess process_;
    std::atomic<bool> stopping_{false};
};

void write_host_record(const std::filesystem::path& dir, const HostOptions& options,
                       const std::optional<std::string>& container) {
    Json record = Json::object();
    record["runId"] = options.run_id;
    record["pid"] = static_cast<std::int64_t>(::getpid());
    record["port"] = options.port;
    record["workspace"] = options.workspace;
    record["sandbox"] = options.docker ? Json("docker") : Json(nullptr);
    record["containerName"] = json_opt(container);
    record["startedAt"] = now_ms();
    (void)write_file_atomic(dir / "host.json", to_pretty_json(record) + "\n");
}

bool wait_http_ok(const std::string& url, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    // Polls every 200ms, with a 2s timeout per request, until a successful answer, the limit or a
    // pending stop. false covers both a timeout and a stop.
    while (std::chrono::steady_clock::now() < until && !stop_pending()) {
        HttpRequest request;
        request.url = url;
        request.timeout = 2s;
        auto answer = http_send(request);
        if (answer && answer->success()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// The host proper: engine, router, server; then wait for a stop signal and stop them all.
int serve_here(const HostOptions& options, const std::string& token, const std::string& host_token) {
    auto engine_path = resolve_engine(true, resource_dir(), exe_dir());
    if (!engine_path.path) {
        say(engine_not_found_message(engine_path));
        return 1;
    }
    // The engine's port is chosen here, and the endpoint below reaches it on 127.0.0.1.
    auto engine_port = free_port();
    if (!engine_port) {
        say("Failed to find a free port for the engine: " + engine_port.error());
        return 1;
    }
    EngineServe launch;
    launch.program = engine_path.path->string();
    launch.port = *engine_port;
    launch.workdir = options.workspace;
    launch.username = "opencode";
    // Fresh credentials on each run; the router and the server are given the same username and
    // password.
    launch.password = generate_engine_credential();
    // A detached host is not a child of Lanterna: the engine needs the PATH Lanterna would give it.
    launch.path = enriched_path(sidecar_dirs());
    auto user_env = engine_user_env(dev_mode());
    if (!user_env) {
        say(user_env.error());
        return 1;
    }
    launch.user_env = std::move(user_env).value();
    sidecar::EngineEndpoint endpoint{fmt::format("http://127.0.0.1:{}", *engine_port), launch.username,
                                     launch.password};

    HostChild engine("engine", engine_serve_options(launch));
    if (auto s = engine.spawn(); !s) {
        say(s.error());
        return 1;
    }
    // The callback is checked while waiting; a stop or an engine exit ends the wait early with its
    // reason.
    auto healthy = sidecar::wait_engine_healthy(endpoint, 90s, [&]() -> std::optional<std::string> {
        if (stop_pending()) return std::string("stop requested");
        if (!engine.running()) return "the engine exited: " + engine.output();
        return std::nullopt;
    });
    if (!healthy) {
        // A stop during start-up counts as a clean exit with code 0, not as a failure.
        if (stop_pending()) {
            say("stopped while the engine was starting");
            return 0;
        }
        say("The engine did not start: " + healthy.error());
        return 1;
    }
    say("engine ready at " + endpoint.base_url);

    std::optional<std::uint16_t> router_port;
    std::unique_ptr<HostChild> router;
    // The router is optional: a missing program, no free port or a failed spawn is logged, and the
    // host goes on without it. router_port then stays empty for the server.
    if (options.router) {
        auto program = locate_sidecar("zudivodu-rozaza", "zudivodu-rozaza");
        std::string found = program.program;
        // A program found by name is resolved to a full path on PATH; otherwise it must exist as
        // given.
        bool present = program.on_path ? file_on_path(program.program, found) : is_file(program.program);
        auto port = free_port();
        if (!present) {
            say("zudivodu-rozaza not found; serving without the router");
        } else if (!port) {
            say("Failed to find a free port for the router: " + port.error());
        } else {
            SpawnOptions spawn;
            spawn.program = found;
            spawn.args = router_serve_args(options.workspace, endpoint.base_url);
            spawn.env = router_serve_env(*port, launch.username, launch.password);
            spawn.cwd = options.workspace;
            router = std::make_unique<HostChild>("zudivodu-rozaza", std::move(spawn));
            if (auto s = router->spawn(); !s) {
                say(s.error() + "; serving without the router");
                router.reset();
            } else {
                router_port = *port;
            }
        }
    }

    auto server_program = locate_quillion_server();
    // The server is required. Returning here ends the engine, and any router, through their
    // destructors.
    if (!server_program) {
        say(server_program.error());
        return 1;
    }
    QuillionServerStartOptions server_options;
    server_options.workspace_paths = {options.workspace};
    server_options.opencode_base_url = endpoint.base_url;
    server_options.opencode_username = launch.username;
    server_options.opencode_password = launch.password;
    server_options.router_health_port = router_port;
    server_options.scheduler_runner_command = own_program_path();
    server_options.scheduler_data_dir = default_orchestrator_data_dir();
    server_options.scheduler_opencode_path = launch.program;
    SpawnOptions server_spawn;
    server_spawn.program = *server_program;
    server_spawn.args = quillion_server_args(options.listen_host, options.port, server_options);
    // Whatever value quillion_server_args put after --approval is replaced by the host's own; an
    // --approval with no value after it is left alone.
    for (std::size_t i = 0; i + 1 < server_spawn.args.size(); ++i)
        if (server_spawn.args[i] == "--approval") server_spawn.args[i + 1] = options.approval;
    server_spawn.env = quillion_server_env(server_options, token, host_token);
    server_spawn.cwd = options.workspace;
    HostChild server("quillion-server", std::move(server_spawn));
    if (auto s = server.spawn(); !s) {
        say(s.error());
        return 1;
    }
    std::string url = fmt::format("http://127.0.0.1:{}", options.port);
    // Readiness is only logged; a server that is still silent after 30s does not end the host.
    if (wait_http_ok(url + "/health", 30s))
        say("quillion-server ready at " + url);
    else if (!stop_pending())
        say("quillion-server did not answer its health yet at " + url);

    // A stop collected during start-up is used directly; otherwise this blocks until a stop
    // arrives.
    auto signal_number = stop_pending() ? g_stop_signal : sidecar::wait_for_stop();
    say(signal_number ? fmt::format("stopping on signal {}", *signal_number) : std::string("stopping"));
    // Stopped in reverse order of starting: server, router, engine.
    server.stop();
    if (router) router->stop();
    engine.stop();
    finish_pending_stops();
    return 0;
}

int run_in_docker(const HostOptions& options) {
    std::string network = sandbox_network();
    // An empty network skips the check, and no --network flag is passed.
    if (!network.empty() &&
        network.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
            std::string::npos) {
        say("QUILLION_SANDBOX_NETWORK may hold only letters, digits, '-', '_' and '.': " + network);
        return 1;
    }
    // A container left under this name (stopped from outside, or a host being recovered) would make `docker run`
    // fail on the name; the run id is the sandbox's identity, so the new host takes its place.
    std::string name = sandbox_container_name(options.run_id);
    // A failed removal (no such container, or docker unreachable) is not an error here; the run
    // below reports real problems.
    if (auto old = run_docker({"rm", "-f", name}, std::chrono::seconds(20)); old && old->status == 0)
        say("removed the earlier container " + name);
    auto args = docker_run_args(options, sandbox_image(), network);
    // The command is logged joined by spaces, without quoting. The tokens do not appear in it,
    // because they are passed by variable name only.
    say("docker " + [&] {
        std::string joined;
        for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
        return joined;
    }());
    // Allows up to 600s, since `docker run` may first have to pull the image.
    auto out = run_docker(args, std::chrono::seconds(600));
    if (!out) {
        say(out.error());
        return 1;
    }
    if (out->status != 0) {
        say(fmt::format("docker run failed (status {}): {}", out->status,
                        clip_output(out->stderr_text + "\n" + out->stdout_text)));
        return 1;
    }
    say(fmt::format("container {} started: {}", sandbox_container_name(options.run_id), trim(out->stdout_text)));
    // Success means the container was started; the host then lives inside it, not in this process.
    return 0;
}

}  // namespace

Result<HostOptions> parse_start_flags(const std::vector<std::string>& args) {
    sidecar::FlagSpec spec;
    spec.options = {"--workspace", "--approval", "--zudivodu-rozaza", "--quillion-port",
                    "--run-id",    "--sandbox",  "--quillion-host"};
    spec.switches = {"--detach"};
    TRY(auto flags, sidecar::parse_flags(args, spec));
    HostOptions options;
    TRY(auto workspace, flags.require("--workspace"));
    options.workspace = trim(workspace);
    if (options.workspace.empty()) return make_error("--workspace is empty");
    TRY(options.port, flags.port("--quillion-port"));
    TRY(auto run_id, flags.require("--run-id"));
    options.run_id = trim(run_id);
    if (options.run_id.empty()) return make_error("--run-id is empty");
    // --approval defaults to auto, and only auto or manual pass after trimming.
    options.approval = trim(flags.get("--approval").value_or("auto"));
    if (options.approval != "auto" && options.approval != "manual")
        return make_error("--approval must be auto or manual");
    // Case does not matter: "TRUE" and "False" are both accepted.
    std::string router = to_lower_ascii(trim(flags.get("--zudivodu-rozaza").value_or("false")));
    if (router != "true" && router != "false") return make_error("--zudivodu-rozaza must be true or false");
    options.router = router == "true";
    if (auto sandbox = flags.get("--sandbox")) {
        if (!is_docker_backend(*sandbox)) return make_error("--sandbox must be docker");
        options.docker = true;
    }
    if (auto host = flags.get("--quillion-host")) {
        options.listen_host = trim(*host);
        // Without --quillion-host, listen_host keeps its HostOptions default.
        if (options.listen_host.empty()) return make_error("--quillion-host is empty");
    }
    options.detach = flags.has("--detach");
    return options;
}

std::filesystem::path host_data_dir(const std::string& run_id) {
    // The folder name is the container name without its fixed prefix, so each run id maps to one
    // folder under hosts/ for local and docker hosts alike.
    std::string name = sandbox_container_name(run_id).substr(std::string("quillion-orchestrator-").size());
    return std::filesystem::path(default_orchestrator_data_dir()) / "hosts" / name;
}

std::string sandbox_image() {
    if (auto image = env_var("QUILLION_SANDBOX_IMAGE"); image && !is_blank(*image)) return trim(*image);
    return kDefaultSandboxImage;
}

std::string sandbox_network() {
    if (auto network = env_var("QUILLION_SANDBOX_NETWORK"); network && !is_blank(*network)) return trim(*network);
    return {};
}

std::string docker_mount_field(const std::string& field) {
    // A field with a comma or double quote is wrapped in quotes, with inner quotes doubled, so the
    // comma-separated --mount value still splits correctly. source=/a,b becomes "source=/a,b", and
    // source=/x"y becomes "source=/x""y".
    if (field.find_first_of(",\"") == std::string::npos) return field;
    std::string out = "\"";
    for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::vector<std::string> docker_run_args(const HostOptions& options, const std::string& image,
                                         const std::string& network) {
    std::string port = std::to_string(options.port);
    bool host_network = network == "host";
    std::vector<std::string> args = {
        "run", "-d", "--name", sandbox_container_name(options.run_id), "--label", "quillion.run-id=" + options.run_id};
    // An init as the container's first process reaps what the engine leaves behind and passes `docker stop`'s
    // SIGTERM on to the host.
    args.emplace_back("--init");
    if (!network.empty()) args.insert(args.end(), {"--network", network});
    if (!host_network) args.insert(args.end(), {"-p", "127.0.0.1:" + port + ":" + port});
    // The workspace is bind-mounted at the same path and used as the working folder, so paths
    // agree inside and out. The tokens are forwarded by name from this process's environment.
    args.insert(args.end(), {"--mount",
                             "type=bind," + docker_mount_field("source=" + options.workspace) + "," +
                                 docker_mount_field("target=" + options.workspace),
                             "-w",
                             options.workspace,
                             "-e",
                             "QUILLION_TOKEN",
                             "-e",
                             "QUILLION_HOST_TOKEN",
                             image,
                             "quillion-orchestrator",
                             "start",
                             "--workspace",
                             options.workspace,
                             "--approval",
                             options.approval,
                             "--zudivodu-rozaza",
                             options.router ? "true" : "false",
                             "--quillion-port",
                             port,
                             "--run-id",
                             options.run_id,
                             "--quillion-host",
                             host_network ? "127.0.0.1" : "0.0.0.0"});
    return args;
}

Result<std::string> locate_quillion_server() {
    if (auto bin = env_var("QUILLION_SERVER_BIN"); bin && !is_blank(*bin)) {
        std::string path = trim(*bin);
        if (is_file(path)) return path;
        // A set but wrong QUILLION_SERVER_BIN is an error; the other places are not searched then.
        return make_error(fmt::format("QUILLION_SERVER_BIN names {}, which is not a file", path));
    }
    std::string looked;
    for (const auto& dir : sidecar_dirs()) {
        auto candidate = dir / "quillion-server";
        if (is_file(candidate)) return candidate.string();
        looked += (looked.empty() ? "" : ", ") + dir.string();
    }
    std::string found;
    // Searched in order: the variable, then the sidecar folders, then PATH.
    if (file_on_path("quillion-server", found)) return found;
    return make_error(fmt::format(
        "quillion-server was not found (looked beside this program in {} and on PATH); the workspace cannot be "
        "served. Install it beside quillion-orchestrator or set QUILLION_SERVER_BIN.",
        looked.empty() ? "no folder" : looked));
}

int run_start(const std::vector<std::string>& args) {
    auto parsed = parse_start_flags(args);
    if (!parsed) return sidecar::usage_error(kProgram, "start: " + parsed.error(), usage());
    HostOptions options = std::move(parsed).value();
    std::error_code ec;
    // Resolved against the current folder before any detaching, so a relative --workspace keeps
    // its meaning.
    auto workspace = std::filesystem::absolute(options.workspace, ec);
    if (ec || !is_dir(workspace)) {
        std::fprintf(stderr, "%s: start: the workspace %s is not a folder\n", kProgram, options.workspace.c_str());
        return 1;
    }
    options.workspace = workspace.lexically_normal().string();
    // Strips the trailing slash that lexically_normal leaves, so "/w/." becomes "/w" and matches
    // the form used for workspace ids.
    if (options.workspace.size() > 1 && options.workspace.back() == '/') options.workspace.pop_back();

    // Tokens travel in the environment only; without them the host makes its own (then only logs can tell).
    auto token = env_var("QUILLION_TOKEN");
    auto host_token = env_var("QUILLION_HOST_TOKEN");
    // Written back to the environment so the container, which forwards them by name, receives the
    // same values.
    if (!token || is_blank(*token)) set_env_var("QUILLION_TOKEN", *(token = uuid_v4()));
    if (!host_token || is_blank(*host_token)) set_env_var("QUILLION_HOST_TOKEN", *(host_token = uuid_v4()));

    auto data_dir = host_data_dir(options.run_id);
    if (auto made = create_dirs(data_dir); !made) {
        std::fprintf(stderr, "%s: start: Failed to create %s: %s\n", kProgram, data_dir.c_str(), made.error().c_str());
        return 1;
    }
    if (options.detach) {
        // Detaching happens after validation and folder creation, so errors up to here still reach
        // the caller's terminal.
        auto detached = detach_into(data_dir / "host.log");
        if (!detached) {
            std::fprintf(stderr, "%s: start: %s\n", kProgram, detached.error().c_str());
            return 1;
        }
        // The original process ends here with 0; only the grandchild goes on to host.
        if (!*detached) return 0;
    }
    say(fmt::format("host {} for {} on port {} ({})", options.run_id, options.workspace, options.port,
                    options.docker ? "docker" : "here"));
    // A docker host writes no host.json and returns once the container is started.
    if (options.docker) return run_in_docker(options);

    write_host_record(data_dir, options, std::nullopt);
    int code = serve_here(options, *token, *host_token);
    finish_pending_stops();
    // The record is removed after every child has stopped; a removal error is ignored through ec.
    std::filesystem::remove(data_dir / "host.json", ec);
    say(fmt::format("host ended (exit {})", code));
    return code;
}

}  // namespace lanterna::orchestrator_program
