/*
 * Holds what the sidecar tests share: Python programs that answer as orchestrator, server and
 * router, a shell docker script, helpers that write or link executables into root/build/sidecars,
 * a reader for the JSON-lines logs those programs append, a polling wait, and SidecarTest. Each
 * Python body is appended to kFakeCommon, which parses argv, reads FAKE_MODE, logs selected
 * environment variables to $FAKE_LOG and serves HTTP routes. SidecarTest makes the case root the
 * working directory so the sidecar lookup resolves to these files. Its SetUp must run before any
 * helper writes under root.
 */
#pragma once
// Fake sidecar programs the tests write into <case root>/build/sidecars, where the sidecar lookup finds them
// while the working directory is the case root. Each fake appends one JSON line per run to $FAKE_LOG.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/temp_env.h"

namespace lanterna::testing {

// opt returns the value after a flag, or None. log does nothing without FAKE_LOG. count keeps a
// counter in "$FAKE_LOG.<name>" and returns the value from before the increment, so the first call
// gives 0. Routes match by method and path prefix in the order the dict was built, so a longer
// prefix must come before a shorter one it starts with, as "/workspaces/ws-1/path" does before
// "/workspaces".
inline const char* kFakeCommon = R"PY(#!/usr/bin/env python3
import http.server, json, os, sys, threading, time
ARGS = sys.argv[1:]
MODE = os.environ.get("FAKE_MODE", "ok")
def opt(name):
    return ARGS[ARGS.index(name) + 1] if name in ARGS else None
def log(extra=None):
    path = os.environ.get("FAKE_LOG")
    if not path:
        return
    keys = ["QUILLION_OPENCODE_USERNAME", "QUILLION_OPENCODE_PASSWORD", "QUILLION_TOKEN", "QUILLION_HOST_TOKEN",
            "OPENCODE_ROUTER_HEALTH_PORT", "OPENCODE_SERVER_USERNAME", "OPENCODE_SERVER_PASSWORD",
            "OPENCODE_ENABLE_QUESTION_TOOL", "QUILLION_INTERNAL_ALLOW_OPENCODE_CREDENTIALS", "QUILLION_DEV_MODE",
            "OPENCODE_ENABLE_EXA", "BUN_CONFIG_DNS_RESULT_ORDER", "QUILLION_SCHEDULER_DATA_DIR",
            "QUILLION_ORCHESTRATOR_TOKEN"]
    entry = {"argv": ARGS, "cwd": os.getcwd(), "env": {k: os.environ.get(k) for k in keys}}
    if extra:
        entry.update(extra)
    with open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")
def count(name):
    path = os.environ.get("FAKE_LOG", "/dev/null") + "." + name
    n = int(open(path).read()) if os.path.exists(path) else 0
    with open(path, "w") as f:
        f.write(str(n + 1))
    return n
class Handler(http.server.BaseHTTPRequestHandler):
    routes = {}
    def log_message(self, *a):
        pass
    def answer(self, status, body):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def route(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        for (m, prefix), fn in self.routes.items():
            if m == method and self.path.startswith(prefix):
                return fn(self, body)
        self.answer(404, {"error": "not found"})
    def do_GET(self):
        self.route("GET")
    def do_POST(self):
        self.route("POST")
def serve(port, routes):
    Handler.routes = routes
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.serve_forever()
)PY";

// Logs its start, then exits at once with 1 in crash mode or 0 in clean-exit mode. Otherwise it
// writes a state file and a token file into --data-dir and serves its routes on --daemon-port.
// /health reports ok false in unhealthy mode and leaves out the opencode block in no-opencode
// mode. /shutdown replies first and exits 0.1 s later so the answer gets out. crash-after exits
// with 1 after FAKE_DELAY seconds, 0.5 by default.
inline const char* kFakeOrchestrator = R"PY(
log()
if MODE == "crash":
    sys.exit(1)
if MODE == "clean-exit":
    sys.exit(0)
port = int(opt("--daemon-port"))
data_dir = opt("--data-dir")
oc_port = int(opt("--opencode-port") or 0)
base = "http://127.0.0.1:%d" % port
daemon = {"pid": os.getpid(), "port": port, "baseUrl": base, "startedAt": 1700000000000}
os.makedirs(data_dir, exist_ok=True)
with open(os.path.join(data_dir, "quillion-orchestrator-state.json"), "w") as f:
    json.dump({"version": 1, "daemon": daemon, "workspaces": [], "activeId": "  "}, f)
with open(os.path.join(data_dir, "quillion-orchestrator-token"), "w") as f:
    f.write(os.environ.get("QUILLION_ORCHESTRATOR_TOKEN", "") + "\n")
workspace = {"id": "ws-1", "name": "one", "path": "/p", "workspaceType": "local"}
def health(h, body):
    answer = {"ok": MODE != "unhealthy", "daemon": daemon, "cliVersion": "9.9.9", "activeId": "ws-1",
              "sidecar": {"dir": "/s", "allowExternal": True}, "binaries": {"opencode": {"path": "/bin/oc", "source": "x"}}}
    if MODE != "no-opencode":
        answer["opencode"] = {"pid": 4242, "port": oc_port, "baseUrl": "http://127.0.0.1:%d" % oc_port, "startedAt": 1}
    h.answer(200, answer)
def workspaces(h, body):
    h.answer(200, {"workspaces": [workspace], "activeId": "ws-1"})
def add(h, body):
    log({"request": "POST /workspaces", "body": json.loads(body), "auth": h.headers.get("Authorization")})
    w = dict(workspace)
    w["path"] = json.loads(body)["path"]
    h.answer(200, {"workspace": w})
def activate(h, body):
    log({"request": "POST " + h.path, "auth": h.headers.get("Authorization")})
    h.answer(200, {})
def warm(h, body):
    h.answer(200, {})
def dispose(h, body):
    log({"request": "POST " + h.path, "auth": h.headers.get("Authorization")})
    h.answer(200, {"disposed": True})
def shutdown(h, body):
    log({"request": "POST /shutdown", "auth": h.headers.get("Authorization")})
    h.answer(200, {"ok": True})
    threading.Timer(0.1, lambda: os._exit(0)).start()
if MODE == "crash-after":
    threading.Timer(float(os.environ.get("FAKE_DELAY", "0.5")), lambda: os._exit(1)).start()
serve(port, {("GET", "/health"): health, ("GET", "/workspaces/ws-1/path"): warm, ("GET", "/workspaces"): workspaces,
             ("POST", "/workspaces/ws-1/activate"): activate, ("POST", "/workspaces"): add,
             ("POST", "/instances/ws-1/dispose"): dispose, ("POST", "/shutdown"): shutdown})
)PY";

// /health answers 503 in unhealthy mode and 200 otherwise. /tokens logs the request, then issues
// FAKE_OWNER_TOKEN ("owner-1" by default) only when X-Quillion-Host-Token equals its own
// QUILLION_HOST_TOKEN, and answers 401 otherwise.
inline const char* kFakeServer = R"PY(
log()
if MODE == "crash":
    sys.exit(1)
if MODE == "clean-exit":
    sys.exit(0)
port = int(opt("--port"))
def health(h, body):
    h.answer(503 if MODE == "unhealthy" else 200, {"ok": MODE != "unhealthy"})
def tokens(h, body):
    log({"request": "POST /tokens", "body": body, "hostHeader": h.headers.get("X-Quillion-Host-Token"),
         "contentType": h.headers.get("Content-Type")})
    if h.headers.get("X-Quillion-Host-Token") != os.environ.get("QUILLION_HOST_TOKEN"):
        return h.answer(401, {"error": "bad host token"})
    h.answer(200, {"token": os.environ.get("FAKE_OWNER_TOKEN", "owner-1")})
if MODE == "crash-after":
    threading.Timer(float(os.environ.get("FAKE_DELAY", "0.5")), lambda: os._exit(1)).start()
serve(port, {("GET", "/health"): health, ("POST", "/tokens"): tokens})
)PY";

// --version, status --json (with failing and non-JSON variants) and config set (exit 2 for key
// "bad") return without serving. A plain run listens on OPENCODE_ROUTER_HEALTH_PORT. With
// FAKE_CLASHES=2 the first two runs print an address-in-use error and exit 1, because count gives
// 0 and then 1; the third run serves. crash-once schedules the delayed exit only on its first run.
inline const char* kFakeRouter = R"PY(
if ARGS[:1] == ["--version"]:
    print("zudivodu-rozaza 0.3.1")
    sys.exit(0)
if ARGS[:2] == ["status", "--json"]:
    if MODE == "status-fails":
        sys.stderr.write("router status broke\n")
        sys.exit(3)
    if MODE == "status-garbage":
        print("not json")
        sys.exit(0)
    print(json.dumps({"config": "/cfg/router.json", "healthPort": 4555, "telegram": [{"id": "t1"}],
                      "opencode": {"url": " http://127.0.0.1:9/ ", "directory": "/work/dir"}}))
    sys.exit(0)
if ARGS[:2] == ["config", "set"]:
    log()
    if ARGS[2] == "bad":
        sys.stderr.write("unknown key bad\n")
        sys.exit(2)
    sys.exit(0)
log()
port = int(os.environ["OPENCODE_ROUTER_HEALTH_PORT"])
clashes = int(os.environ.get("FAKE_CLASHES", "0"))
if clashes and count("clash") < clashes:
    sys.stderr.write("Error: listen EADDRINUSE: address already in use 127.0.0.1:%d\n" % port)
    sys.exit(1)
if MODE == "exit-early":
    print("booting")
    sys.stderr.write("fatal: no config\n")
    sys.exit(4)
if MODE == "silent":
    time.sleep(60)
def health(h, body):
    h.answer(200, {"ok": True, "opencode": {"url": "http://127.0.0.1:1/"}})
if MODE == "crash-after" or (MODE == "crash-once" and count("crash") == 0):
    threading.Timer(float(os.environ.get("FAKE_DELAY", "0.5")), lambda: os._exit(1)).start()
print("router up on %d" % port)
sys.stdout.flush()
serve(port, {("GET", "/health"): health})
)PY";

// Writes an executable fake into root/build/sidecars/<name>.
inline std::filesystem::path write_fake_sidecar(const std::filesystem::path& root, const std::string& name,
                                                const std::string& body) {
    auto path = root / "build" / "sidecars" / name;
    // kFakeCommon is prepended so each body can call opt, log, count and serve, and the mode is
    // set to 0755 so the file can be executed.
    write_text(path, std::string(kFakeCommon) + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// The real helper program built beside `lanterna`, linked into root/build/sidecars so the lookup finds it there.
inline std::filesystem::path install_real_sidecar(const std::filesystem::path& root, const std::string& name) {
    auto dir = root / "build" / "sidecars";
    std::filesystem::create_directories(dir);
    auto link = dir / name;
    // Clears any earlier link or fake of that name first, because create_symlink fails when the
    // path exists; the link targets the built program under LANTERNA_BINARY_DIR.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(std::filesystem::path(LANTERNA_BINARY_DIR) / name, link);
    return link;
}

// Writes the text as given, without kFakeCommon, for programs such as the shell docker script.
inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& text) {
    write_text(path, text);
    ::chmod(path.c_str(), 0755);
    return path;
}

// The JSON lines a fake appended to its log.
inline std::vector<Json> read_fake_log(const std::filesystem::path& path) {
    std::vector<Json> lines;
    std::string text = read_text(path);
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a trailing newline is still read.
        if (end == std::string::npos) end = text.size();
        auto line = text.substr(start, end - start);
        // Empty lines are skipped; every other line is parsed as one JSON object.
        if (!line.empty()) lines.push_back(Json::parse(line));
        start = end + 1;
    }
    return lines;
}

// Polls `done` up to `limit`; for waiting on child processes, never for timing assertions.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Polls every 20 ms against a steady clock. The final done() after the deadline gives one last
    // check, so a condition met right at the limit still counts.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A TempEnvTest whose working directory is the case root, so the fakes in root/build/sidecars are the sidecars.
class SidecarTest : public TempEnvTest {
protected:
    // Changes directory only after TempEnvTest::SetUp has made root, and saves the old directory
    // for TearDown. Clearing the FAKE_* switches stops a mode from the outer environment from
    // reaching these programs. FAKE_LOG is the path log_path returns, and the docker script
    // appends ".docker" to it.
    void SetUp() override {
        TempEnvTest::SetUp();
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(root);
        set_env("QUILLION_DATA_DIR", (root / "orch-data").string());
        set_env("FAKE_LOG", (root / "fake.log").string());
        set_env("FAKE_MODE", std::nullopt);
        set_env("FAKE_DELAY", std::nullopt);
        set_env("FAKE_CLASHES", std::nullopt);
        set_env("FAKE_OWNER_TOKEN", std::nullopt);
    }
    void TearDown() override {
        // The old working directory is restored before the base class tears down its state.
        std::filesystem::current_path(old_cwd_);
        TempEnvTest::TearDown();
    }
    // The file every Python program appends its JSON lines to, as read by read_fake_log.
    std::filesystem::path log_path() const { return root / "fake.log"; }

private:
    std::filesystem::path old_cwd_;
};

}  // namespace lanterna::testing

namespace lanterna::testing {

// A `docker` stand-in; $FAKE_DOCKER picks how it answers. Every call is appended to $FAKE_LOG.docker.
inline const char* kFakeDocker = R"SH(#!/bin/sh
echo "$*" >> "${FAKE_LOG:-/dev/null}.docker"
case "$1" in
  --version)
    case "$FAKE_DOCKER" in
      broken-version) echo "client exploded" >&2; exit 2 ;;
      odd-version) echo "Podman version 4.0"; exit 0 ;;
    esac
    echo "Docker version 24.0.7, build afdd53b"; exit 0 ;;
  info)
    case "$FAKE_DOCKER" in
      down) echo "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?" >&2; exit 1 ;;
      denied) echo "permission denied while reading the client configuration" >&2; exit 1 ;;
      silent) exit 3 ;;
      slow) sleep 30; exit 0 ;;
    esac
    printf 'Client:\n Context: default\nServer:\n Containers: 0\n Server Version: 24.0.7\n'; exit 0 ;;
  inspect)
    if [ "$2" = "-f" ]; then
      case "$FAKE_DOCKER" in
        inspect-running) echo "running"; exit 0 ;;
        inspect-broken) echo "daemon hiccup" >&2; exit 1 ;;
      esac
      echo "Error: No such object: $4" >&2; exit 1
    fi
    echo '[{"Id":"abc"}]'; exit 0 ;;
  logs) echo "2024-01-01T00:00:00Z started"; exit 0 ;;
  ps)
    case "$FAKE_DOCKER" in
      ps-fails) echo "ps broke" >&2; exit 1 ;;
    esac
    printf 'quillion-orchestrator-a1\nquillion-orchestratorx\nquilln-b\nunrelated\n quillion-dev-c \nquilln-b\n'; exit 0 ;;
  rm)
    if [ "$3" = "quilln-b" ]; then echo "removal of container quilln-b is already in progress" >&2; exit 1; fi
    if [ "$3" = "quillion-orchestrator-gone" ]; then echo "Error: No such container: $3" >&2; exit 1; fi
    if [ "$3" = "quillion-orchestrator-stuck" ]; then echo "Error: cannot remove: device busy" >&2; exit 1; fi
    echo "$3"; exit 0 ;;
  stop) echo "$2"; exit 0 ;;
esac
exit 0
)SH";

}  // namespace lanterna::testing
