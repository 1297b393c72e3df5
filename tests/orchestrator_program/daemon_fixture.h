/*
 * Spawns the real orchestrator program's `daemon run` from a test, against a Python fake engine
 * that is written into the case's temp folder, and tracks every daemon it starts. SetUp writes the
 * script and sets the environment that the daemon and engine read: engine credentials, a fresh
 * daemon token and the engine log path. start_daemon spawns a daemon and waits until its state
 * file names that pid, then reads the base URL and token from disk. Cases then reach the daemon
 * through call, health or the orchestrator client functions, drain its output and exit status from
 * the process event queue, and read the engine's JSON log. TearDown kills tracked daemons first,
 * then sweeps any process still tied to the case folder.
 */
#pragma once
// Runs the real `quillion-orchestrator daemon run` from a test, against a small stand-in engine (or the real one),
// with its data directory inside the case's folder. Everything a case starts is ended in TearDown.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/http_client.h"
#include "core/json.h"
#include "orchestrator/orchestrator_client.h"
#include "orchestrator/orchestrator_daemon.h"
#include "orchestrator/orchestrator_records.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "support/host_fakes.h"
#include "support/temp_env.h"

namespace lanterna::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The engine's HTTP face as far as the daemon uses it: health behind Basic credentials, and instance disposal.
// Each start and each disposal is one JSON line in $FAKE_ENGINE_LOG.
inline const char* kDaemonFakeEngine = R"PY(#!/usr/bin/python3
import base64, http.server, json, os, sys, time
args = sys.argv[1:]
port = int(args[args.index("--port") + 1])
mode = os.environ.get("FAKE_ENGINE_MODE", "ok")
def log(entry):
    path = os.environ.get("FAKE_ENGINE_LOG")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")
keys = ["OPENCODE_SERVER_USERNAME", "OPENCODE_SERVER_PASSWORD", "QUILLION_OPENCODE_PASSWORD", "OPENCODE_ENABLE_EXA",
        "OPENCODE_CLIENT", "QUILLION_INTERNAL_ALLOW_OPENCODE_CREDENTIALS", "QUILLION_ORCHESTRATOR_TOKEN"]
log({"start": os.getpid(), "argv": args, "cwd": os.getcwd(), "env": {k: os.environ.get(k) for k in keys}})
if mode == "exit":
    sys.stderr.write("fake engine: refusing to start\n")
    sys.exit(3)
time.sleep(float(os.environ.get("FAKE_ENGINE_DELAY", "0")))
user, password = os.environ.get("OPENCODE_SERVER_USERNAME"), os.environ.get("OPENCODE_SERVER_PASSWORD")
expected = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def authorised(self):
        return not password or self.headers.get("Authorization") == expected
    def do_GET(self):
        if not self.authorised():
            return self.answer(401, {"error": "unauthorised"})
        if self.path == "/global/health":
            return self.answer(200, {"healthy": True, "version": "0.0.7"})
        self.answer(404, {})
    def do_POST(self):
        if not self.authorised():
            return self.answer(401, {"error": "unauthorised"})
        if self.path.startswith("/instance/dispose"):
            log({"request": self.path})
            return self.answer(200, True)
        self.answer(404, {})
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
)PY";

// Polls done every 20 ms until it returns true or the limit passes, then tries once more, so a
// condition that became true during the last sleep still counts; the result is that final answer.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// A pid counts as alive exactly when process_identity can read it; nothing else is checked.
inline bool alive(int pid) { return platform::process_identity(pid).has_value(); }

// The stand-in (or real) engines started from `program`: `serve` processes, not the daemons that name it.
inline std::vector<int> engines_of(const std::string& program) {
    std::vector<int> out;
    for (int pid : processes_mentioning(program)) {
        auto id = platform::process_identity(pid);
        // A pid qualifies when its command line has a "serve" word and no "daemon" word; the
        // daemon's own command line names the script through --opencode-bin but contains "daemon",
        // so it is left out.
        if (id && std::find(id->command_line.begin(), id->command_line.end(), "serve") != id->command_line.end() &&
            std::find(id->command_line.begin(), id->command_line.end(), "daemon") == id->command_line.end())
            out.push_back(pid);
    }
    return out;
}

// One started daemon: the spawned process with its event queue, plus the address and token read
// once its state file named it; both strings stay empty if that never happened.
struct DaemonRun {
    SpawnedProcess process;
    std::string base_url;
    std::string token;  // as its token file holds it
    int pid() const { return process.child.pid(); }
    // The address and secret pair that the orchestrator client functions take to reach this
    // daemon.
    OrchestratorEndpoint endpoint() const { return {base_url, token}; }
};

class DaemonTest : public TempEnvTest {
protected:
    // The engine script is rewritten for each case and made executable (0755) because the daemon
    // starts it by path; mode and delay are cleared, so the engine behaves differently only in a
    // case that sets them.
    void SetUp() override {
        TempEnvTest::SetUp();
        engine_bin = root / "bin" / "fake-opencode";
        write_text(engine_bin, kDaemonFakeEngine);
        fs::permissions(engine_bin, fs::perms(0755));
        fs::create_directories(workdir());
        set_env("FAKE_ENGINE_LOG", engine_log().string());
        set_env("FAKE_ENGINE_MODE", std::nullopt);
        set_env("FAKE_ENGINE_DELAY", std::nullopt);
        // The daemon is given these engine credentials; the program test checks that they reach
        // the engine as OPENCODE_SERVER_USERNAME and OPENCODE_SERVER_PASSWORD, and that
        // QUILLION_OPENCODE_PASSWORD does not.
        set_env("QUILLION_OPENCODE_USERNAME", "daemon-user");
        set_env("QUILLION_OPENCODE_PASSWORD", "daemon-secret");
        // A fresh token for each case, exported so every daemon started afterwards can adopt it;
        // call() sends this value, not the one read back from the token file.
        daemon_token = random_hex(64);
        set_env(kOrchestratorTokenEnv, daemon_token);
        // TearDown does nothing unless this line was reached.
        set_up_ = true;
    }

    void TearDown() override {
        // A case skipped before SetUp has no folder of its own: there is nothing of it to end.
        if (!set_up_) return;
        // Each tracked daemon that still runs is killed with a 100 ms allowance; the result is
        // discarded.
        for (auto& run : runs_)
            if (run.process.child.valid()) (void)run.process.child.kill(100ms);
        // Whatever still runs from this case's folder (engines of killed daemons).
        auto leftovers = [&] {
            // Candidates are the processes that mention the case folder, plus processes of the
            // engine script whose working directory, read from /proc, is this case's workdir.
            auto pids = processes_mentioning(root.string());
            for (int pid : processes_mentioning(engine_bin.string())) {
                std::error_code ec;
                auto cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
                if (!ec && cwd == workdir()) pids.push_back(pid);
            }
            return pids;
        };
        // The sweep runs only when the folder path contains "lanterna-test-", so any other folder
        // is never used as a kill pattern; survivors get 3 s to exit on their own and are then
        // sent SIGKILL.
        if (root.string().find("lanterna-test-") != std::string::npos) {
            wait_for([&] { return leftovers().empty(); }, 3s);
            for (int pid : leftovers()) ::kill(pid, SIGKILL);
        }
        TempEnvTest::TearDown();
    }

    // Every per-case path sits under root, which is what TearDown's sweep by folder matches.
    fs::path data_dir() const { return root / "data"; }
    fs::path workdir() const { return root / "work"; }
    fs::path engine_log() const { return root / "engine.log"; }

    std::vector<std::string> daemon_args(std::optional<std::uint16_t> engine_port = std::nullopt) const {
        std::vector<std::string> args = {"daemon",
                                         "run",
                                         "--data-dir",
                                         data_dir().string(),
                                         "--daemon-host",
                                         "127.0.0.1",
                                         "--daemon-port",
                                         "0",
                                         "--opencode-bin",
                                         engine_bin.string(),
                                         "--opencode-host",
                                         "127.0.0.1",
                                         "--opencode-workdir",
                                         workdir().string(),
                                         "--allow-external"};
        if (engine_port) {
            args.push_back("--opencode-port");
            args.push_back(std::to_string(*engine_port));
        }
        return args;
    }

    static fs::path program() { return fs::path(LANTERNA_BINARY_DIR) / "quillion-orchestrator"; }

    // Starts the daemon and waits until its state file names it (the port is its own choice).
    DaemonRun& start_daemon(std::vector<std::string> args = {}) {
        // An empty list means the default command line; a case passes its own list to add or
        // change flags.
        if (args.empty()) args = daemon_args();
        SpawnOptions options;
        options.program = program().string();
        options.args = std::move(args);
        auto spawned = spawn_process(options);
        EXPECT_TRUE(spawned.ok()) << (spawned.ok() ? "" : spawned.error());
        // runs_ is a deque so this reference stays valid when later daemons are pushed; growing a
        // vector could move earlier runs and leave callers' DaemonRun& dangling.
        runs_.push_back({std::move(spawned).value(), "", ""});
        DaemonRun& run = runs_.back();
        int pid = run.pid();
        // Waits, up to wait_for's 15 s default, for the state file to hold a daemon entry with
        // this pid; matching the pid keeps a file left by an earlier daemon in the same case from
        // counting.
        bool named = wait_for([&] {
            auto state = read_orchestrator_state_file(data_dir().string());
            return state && state->report.daemon && static_cast<int>(state->report.daemon->pid) == pid;
        });
        EXPECT_TRUE(named) << "the daemon never wrote its state file; output: " << output(run);
        if (named) {
            // The state file is read again here; if the token file cannot be read, the token is
            // left empty.
            run.base_url = read_orchestrator_state_file(data_dir().string())->report.daemon->base_url;
            run.token = read_orchestrator_token_file(data_dir().string()).value_or("");
        }
        return run;
    }

    // What the daemon printed so far (standard error included).
    static std::string output(DaemonRun& run) {
        // Drains every event already queued without waiting (0 ms) and appends its data, so
        // repeated calls return only what arrived since the previous call.
        std::string text;
        while (auto event = run.process.events.next_for(0ms)) text += event->data;
        return text;
    }

    // Waits for the daemon to end; its exit code, or none (still running, or killed by a signal).
    static std::optional<int> wait_exit(DaemonRun& run, std::chrono::milliseconds limit = 15s) {
        // Reads events in 100 ms slices and skips output until a Terminated event supplies the
        // exit code; a queue that ends without one, or the time limit, gives nullopt.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto event = run.process.events.next_for(100ms);
            if (event && event->kind == ProcessEventKind::Terminated) return event->exit_code;
            if (run.process.events.ended()) return std::nullopt;
        }
        return std::nullopt;
    }

    // With the secret the daemons of this case were given.
    HttpResponse call(const std::string& method, const std::string& url, const std::string& body = "") const {
        // Starts from the GET or POST request form and then overrides the method, so OPTIONS
        // reuses the POST form; the body is sent only when the method is not GET, and labelled
        // JSON only when it is non-empty.
        HttpRequest request = method == "GET" ? json_get(url) : empty_post(url);
        request.method = method;
        // This is the SetUp token, which equals run.token only when the daemon adopted the
        // environment's token.
        request.headers.emplace_back("Authorization", "Bearer " + daemon_token);
        if (method != "GET") request.body = body;
        if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
        request.timeout = 10s;
        auto response = http_send(request);
        EXPECT_TRUE(response.ok()) << method << " " << url << ": " << (response.ok() ? "" : response.error());
        return response.ok() ? *response : HttpResponse{};
    }

    // A body that is not JSON is recorded as a failure and gives a default-constructed Json.
    Json call_json(const std::string& method, const std::string& url, const std::string& body = "") const {
        auto response = call(method, url, body);
        auto json = parse_json(response.body);
        EXPECT_TRUE(json.ok()) << response.body;
        return json.ok() ? *json : Json();
    }

    // The health answer read the way Lanterna reads it.
    static Result<OrchestratorHealth> health(const DaemonRun& run) { return orchestrator_health(run.endpoint()); }

    // Polls health until an answer both parses and reports ok, and keeps that answer; nullopt
    // after the limit, which defaults to 30 s here rather than wait_for's 15 s.
    static std::optional<OrchestratorHealth> wait_healthy(const DaemonRun& run, std::chrono::milliseconds limit = 30s) {
        std::optional<OrchestratorHealth> found;
        wait_for(
            [&] {
                auto h = health(run);
                if (h.ok() && h->ok) found = *h;
                return found.has_value();
            },
            limit);
        return found;
    }

    // Each non-empty log line is one JSON object: a start entry with argv, cwd and env, or a
    // request entry for a disposal; a malformed line is not caught here.
    std::vector<Json> engine_log_lines() const {
        std::vector<Json> lines;
        std::ifstream in(engine_log());
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(Json::parse(line));
        return lines;
    }

    // Open to cases: engine_bin for tests that remove or rewrite the script, daemon_token for
    // comparing with a daemon's own token.
    fs::path engine_bin;
    std::string daemon_token;

private:
    bool set_up_ = false;
    std::deque<DaemonRun> runs_;
};

}  // namespace lanterna::testing
