#pragma once
// Stand-ins for the outside programs around the detached host and the job runner: an `opencode serve` that
// answers health, sessions, prompts, commands and aborts; a quillion-server; a `docker` whose `run` starts the
// container's command here; and a `systemctl` that records its arguments. Each appends what it saw to a log.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_env.h"

namespace lanterna::testing {

// `opencode serve --hostname H --port P`: Basic auth from OPENCODE_SERVER_USERNAME/PASSWORD is required.
// $FAKE_ENGINE_MODE: "ok" answers a prompt with a text part; "slow" holds a prompt until the session is aborted
// (or 60 s); "turn-error" answers with an error in the message info. Requests go to $FAKE_ENGINE_LOG.
inline const char* kFakeEngine = R"PY(#!/usr/bin/env python3
import base64, http.server, json, os, sys, threading, time
args = sys.argv[1:]
port = int(args[args.index("--port") + 1])
host = args[args.index("--hostname") + 1]
mode = os.environ.get("FAKE_ENGINE_MODE", "ok")
user, password = os.environ.get("OPENCODE_SERVER_USERNAME"), os.environ.get("OPENCODE_SERVER_PASSWORD")
aborted = threading.Event()
def log(entry):
    path = os.environ.get("FAKE_ENGINE_LOG")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")
log({"start": args, "pid": os.getpid(), "cwd": os.getcwd()})
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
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
        if not password:
            return True
        want = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        return self.headers.get("Authorization") == want
    def do_GET(self):
        if not self.authorised():
            return self.answer(401, {"error": "unauthorized"})
        if self.path.startswith("/global/health"):
            return self.answer(200, {"healthy": True, "version": "0.0.1"})
        self.answer(404, {})
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        if not self.authorised():
            return self.answer(401, {"error": "unauthorized"})
        path = self.path.split("?")[0]
        log({"path": self.path, "body": body})
        if path == "/session":
            return self.answer(200, {"id": "ses_1", "title": body.get("title")})
        if path.endswith("/abort"):
            aborted.set()
            return self.answer(200, True)
        if path.endswith("/message") or path.endswith("/command"):
            if mode == "slow":
                aborted.wait(60)
                return self.answer(200, {"info": {"error": {"name": "MessageAbortedError"}}, "parts": []})
            if mode == "turn-error":
                return self.answer(200, {"info": {"error": {"name": "ProviderAuthError",
                                                            "data": {"message": "no key for mock"}}}, "parts": []})
            return self.answer(200, {"info": {"id": "msg_1"}, "parts": [{"type": "text", "text": "done: ok"}]})
        self.answer(404, {})
server = http.server.ThreadingHTTPServer((host, port), H)
server.daemon_threads = True
print("opencode server listening on http://%s:%d" % (host, port), flush=True)
server.serve_forever()
)PY";

// quillion-server: GET /health, and POST /tokens that checks X-Quillion-Host-Token against QUILLION_HOST_TOKEN.
// Its command line and the names of the variables it was given go to $FAKE_SERVER_LOG.
inline const char* kFakeQuillionServer = R"PY(#!/usr/bin/env python3
import http.server, json, os, sys
args = sys.argv[1:]
port = int(args[args.index("--port") + 1])
host = args[args.index("--host") + 1]
keys = ["QUILLION_TOKEN", "QUILLION_HOST_TOKEN", "QUILLION_OPENCODE_USERNAME", "QUILLION_OPENCODE_PASSWORD",
        "QUILLION_SCHEDULER_RUNNER_COMMAND", "QUILLION_SCHEDULER_DATA_DIR", "QUILLION_SCHEDULER_OPENCODE_PATH",
        "OPENCODE_ROUTER_HEALTH_PORT"]
def log(entry):
    path = os.environ.get("FAKE_SERVER_LOG")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")
log({"argv": args, "pid": os.getpid(), "cwd": os.getcwd(), "env": {k: os.environ.get(k) for k in keys}})
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.path == "/health":
            return self.answer(503 if os.environ.get("FAKE_SERVER_MODE") == "unhealthy" else 200, {"ok": True})
        self.answer(404, {})
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode()
        if self.path != "/tokens":
            return self.answer(404, {})
        log({"request": "POST /tokens", "body": body, "hostHeader": self.headers.get("X-Quillion-Host-Token")})
        if self.headers.get("X-Quillion-Host-Token") != os.environ.get("QUILLION_HOST_TOKEN"):
            return self.answer(401, {"error": "bad host token"})
        self.answer(200, {"token": "owner-1"})
server = http.server.ThreadingHTTPServer((host, port), H)
server.daemon_threads = True
server.serve_forever()
)PY";

// `docker`: every call appended to $FAKE_LOG.docker (one line, arguments joined by blanks) and, as JSON, to
// $FAKE_LOG.docker.json. `run -d --name N ... IMAGE CMD...` starts CMD here in a session of its own (the
// "container"), with $FAKE_CONTAINER_PATH in front of PATH; `stop N` / `rm -f N` end it. `inspect -f` answers
// "running" while it lives. Anything else behaves as an idle daemon would.
inline const char* kFakeContainerDocker = R"PY(#!/usr/bin/env python3
import json, os, signal, subprocess, sys, time
args = sys.argv[1:]
log = os.environ.get("FAKE_LOG", "/dev/null")
with open(log + ".docker", "a") as f:
    f.write(" ".join(args) + "\n")
with open(log + ".docker.json", "a") as f:
    f.write(json.dumps(args) + "\n")
def pid_file(name):
    return log + ".container." + name
def alive(name):
    try:
        pid = int(open(pid_file(name)).read())
        os.kill(pid, 0)
        return pid
    except Exception:
        return None
cmd = args[0] if args else ""
if cmd == "--version":
    print("Docker version 24.0.7, build afdd53b"); sys.exit(0)
if cmd == "info":
    print("Server:\n Server Version: 24.0.7"); sys.exit(0)
if cmd == "run":
    i, name = 1, None
    with_value = {"--name", "--label", "-p", "--mount", "-w", "-e", "-v", "--network"}
    while args[i].startswith("-"):
        if args[i] == "--name":
            name = args[i + 1]
        i += 2 if args[i] in with_value else 1
    image, command = args[i], args[i + 1:]
    env = dict(os.environ)
    env["PATH"] = os.environ.get("FAKE_CONTAINER_PATH", "") + ":" + env.get("PATH", "")
    out = open(log + ".container.out", "a")
    child = subprocess.Popen(command, env=env, stdout=out, stderr=out, stdin=subprocess.DEVNULL,
                             start_new_session=True)
    open(pid_file(name), "w").write(str(child.pid))
    print("c0ffee" + name); sys.exit(0)
if cmd == "inspect":
    name = args[-1]
    if args[1] == "-f":
        if alive(name):
            print("running"); sys.exit(0)
        sys.stderr.write("Error: No such object: %s\n" % name); sys.exit(1)
    print('[{"Id":"abc"}]'); sys.exit(0)
if cmd in ("stop", "rm"):
    name = args[-1]
    pid = alive(name)
    if pid:
        os.kill(pid, signal.SIGTERM)
        for _ in range(100):
            try:
                os.kill(pid, 0)
                time.sleep(0.05)
            except OSError:
                break
    print(name); sys.exit(0)
if cmd == "logs":
    print("2024-01-01T00:00:00Z started"); sys.exit(0)
sys.exit(0)
)PY";

// `systemctl`: appends its arguments (joined by blanks) to $FAKE_SYSTEMCTL_LOG; with $FAKE_SYSTEMCTL=down it
// fails the way it does where no user manager runs.
inline const char* kFakeSystemctl = R"SH(#!/bin/sh
echo "$*" >> "${FAKE_SYSTEMCTL_LOG:-/dev/null}"
if [ "$FAKE_SYSTEMCTL" = "down" ]; then
  echo "Failed to connect to bus: No medium found" >&2
  exit 1
fi
exit 0
)SH";

inline std::filesystem::path write_program(const std::filesystem::path& path, const std::string& text) {
    write_text(path, text);
    ::chmod(path.c_str(), 0755);
    return path;
}

// Processes whose command line or working directory names `marker` (a case's own temporary folder), this
// process excepted: what a case started and must have stopped.
inline std::vector<int> processes_mentioning(const std::string& marker) {
    std::vector<int> found;
    // A short marker would match everything; callers kill what this finds.
    if (marker.size() < 8) return found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        int pid = std::stoi(name);
        if (pid == ::getpid()) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::error_code cwd_error;
        auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", cwd_error).string();
        if (text.str().find(marker) != std::string::npos || (!cwd_error && cwd.rfind(marker, 0) == 0))
            found.push_back(pid);
    }
    return found;
}

}  // namespace lanterna::testing
