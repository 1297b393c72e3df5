// The daemon's own cost while it idles with a running engine: resident memory and CPU over a window (60 s by
// default), read from /proc. The engine's figures are printed beside them for scale.
//   build/bench_orchestrator_daemon_idle [engine] [seconds]   (engine: argv[1] or LANTERNA_TEST_ENGINE)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/env.h"
#include "core/http_client.h"
#include "core/json.h"
#include "paths/paths.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace lanterna;

namespace {

// Resident set size in KiB, read from the VmRSS line of /proc/PID/status; atol skips the padding
// after the label. Returns -1 when the file or the line is missing, as for a process that has
// exited.
long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// utime + stime in clock ticks.
long cpu_ticks(int pid) {
    // The process name in /proc/PID/stat sits in parentheses and may contain spaces, so parsing
    // starts two characters after the last ')'. The first field left is the state, field 3, so
    // f[11] and f[12] are fields 14 and 15, utime and stime.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // Returns -1 when fewer than 13 fields were read, as with an unreadable file.
    return f.size() > 12 ? std::atol(f[11].c_str()) + std::atol(f[12].c_str()) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* from_env = std::getenv("LANTERNA_TEST_ENGINE");
    std::string bin = argc >= 2 ? argv[1] : (from_env ? from_env : "");
    int seconds = argc >= 3 ? std::atoi(argv[2]) : 60;
    if (bin.empty()) {
        std::fprintf(stderr, "usage: bench_orchestrator_daemon_idle ENGINE [seconds] (or set LANTERNA_TEST_ENGINE)\n");
        return 2;
    }
    fs::path root = fs::temp_directory_path() / ("lanterna-bench-idle-" + random_hex(8));
    fs::create_directories(root / "home");
    fs::create_directories(root / "project");
    set_env_var("HOME", (root / "home").string());
    // With the XDG variables cleared, paths derived from them fall back to the temporary HOME
    // instead of the caller's folders.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        unset_env_var(name);
    auto dir = exe_dir();
    auto port = free_port();
    if (!dir || !port.ok()) return 1;

    SpawnOptions options;
    // The daemon binary is taken from the directory of this benchmark's own executable.
    options.program = (*dir / "quillion-orchestrator").string();
    options.args = {"daemon",
                    "run",
                    "--data-dir",
                    (root / "data").string(),
                    "--daemon-host",
                    "127.0.0.1",
                    "--daemon-port",
                    std::to_string(*port),
                    "--opencode-bin",
                    bin,
                    "--opencode-host",
                    "127.0.0.1",
                    "--opencode-workdir",
                    (root / "project").string(),
                    "--allow-external"};
    std::string token = random_hex(64);
    // The engine credentials and the bearer token are generated for each run. The token is kept
    // because every request to the daemon below sends it.
    options.env = {{"QUILLION_OPENCODE_USERNAME", "bench"},
                   {"QUILLION_OPENCODE_PASSWORD", random_hex(32)},
                   {"QUILLION_ORCHESTRATOR_TOKEN", token}};
    auto daemon = spawn_process(options);
    if (!daemon.ok()) {
        std::fprintf(stderr, "spawn failed: %s\n", daemon.error().c_str());
        return 1;
    }
    int daemon_pid = daemon->child.pid();
    std::string base = "http://127.0.0.1:" + std::to_string(*port);
    int engine_pid = 0;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    // Polls /health every 100 ms for up to 120 s. The engine counts as up only when the answer has
    // ok true, and its pid is then read from opencode.pid.
    while (std::chrono::steady_clock::now() < deadline && engine_pid == 0) {
        auto health = json_get(base + "/health");
        health.headers.emplace_back("Authorization", "Bearer " + token);
        auto response = http_send(health);
        if (response.ok()) {
            auto json = parse_json(response->body);
            if (json.ok() && json->value("ok", false)) engine_pid = (*json)["opencode"]["pid"].get<int>();
        }
        std::this_thread::sleep_for(100ms);
    }
    if (engine_pid == 0) {
        std::fprintf(stderr, "the engine never became healthy\n");
        (void)daemon->child.kill();
        return 1;
    }
    // Let the start settle before measuring the idle state.
    std::this_thread::sleep_for(3s);
    // Ticks per second converts the /proc counters into seconds of CPU time.
    long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    long d0 = cpu_ticks(daemon_pid), e0 = cpu_ticks(engine_pid);
    long daemon_peak = 0;
    // RSS is sampled once per second to track a peak. CPU uses only the counters read before and
    // after this loop.
    for (int i = 0; i < seconds; ++i) {
        std::this_thread::sleep_for(1s);
        daemon_peak = std::max(daemon_peak, rss_kib(daemon_pid));
    }
    long d1 = cpu_ticks(daemon_pid), e1 = cpu_ticks(engine_pid);
    // CPU share is the tick delta over the window measured in ticks. For example, 60 s at 100
    // ticks per second is 6000 ticks, so 3 ticks used gives 0.05%.
    double window = static_cast<double>(seconds * ticks_per_second);
    std::printf(
        "daemon idle over %d s with the engine running: RSS %.1f MB (peak %.1f MB), CPU %.3f%% "
        "(targets < 15 MB, < 0.1%%)\n",
        seconds, rss_kib(daemon_pid) / 1024.0, daemon_peak / 1024.0, 100.0 * (d1 - d0) / window);
    std::printf("engine beside it: RSS %.1f MB, CPU %.3f%%\n", rss_kib(engine_pid) / 1024.0,
                100.0 * (e1 - e0) / window);
    // Shutdown is sent with a 2 s timeout and its result is ignored. The pause that follows comes
    // before the temporary root is removed.
    auto stop = empty_post(base + "/shutdown");
    stop.headers.emplace_back("Authorization", "Bearer " + token);
    stop.timeout = 2s;
    (void)http_send(stop);
    std::this_thread::sleep_for(1500ms);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
