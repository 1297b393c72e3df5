// Time from `engine_start` to an engine that answers its health, under the orchestrator daemon and direct, with
// the same real engine in the same run (rounds alternate).  Needs the engine: LANTERNA_TEST_ENGINE or argv[1].
//   build/bench_orchestrator_engine_start [engine] [rounds, default 4]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/env.h"
#include "core/http_client.h"
#include "engine/engine_manager.h"
#include "orchestrator/orchestrator_manager.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace lanterna;

namespace {

// True only when the start result carries a URL and both credentials, and GET /global/health with
// Basic auth answers 200 within 2 s. A missing field or any failed request counts as not yet
// healthy.
bool healthy(const EngineInfo& info) {
    if (!info.base_url || !info.opencode_username || !info.opencode_password) return false;
    auto request = json_get(*info.base_url + "/global/health");
    request.timeout = 2s;
    request.headers.emplace_back("Authorization", basic_auth_value(*info.opencode_username, *info.opencode_password));
    auto response = http_send(request);
    return response.ok() && response->status == 200;
}

// Milliseconds from the start call to the first healthy answer, or a negative number on failure.
double time_to_healthy(EngineManager& engine, OrchestratorManager& orchestrator, const std::string& bin,
                       const std::string& project, EngineRuntime runtime) {
    EngineStartRequest r;
    r.project_dir = project;
    r.opencode_bin_path = bin;
    r.runtime = runtime;
    auto start = Clock::now();
    // The same context, carrying the orchestrator, is passed for both runtimes; only r.runtime
    // differs between the two kinds of round.
    auto info = engine.start(r, {&orchestrator, nullptr, nullptr});
    if (!info.ok()) {
        std::fprintf(stderr, "start failed: %s\n", info.error().c_str());
        return -1;
    }
    // The clock started before the start call, so the figure covers start itself plus polling
    // every 10 ms. The 120 s limit also counts from that same point.
    while (!healthy(*info)) {
        if (Clock::now() - start > 120s) return -1;
        std::this_thread::sleep_for(10ms);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order intact. For an even count it returns the
// upper middle element, index 2 of 4.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const char* from_env = std::getenv("LANTERNA_TEST_ENGINE");
    std::string bin = argc >= 2 ? argv[1] : (from_env ? from_env : "");
    int rounds = argc >= 3 ? std::atoi(argv[2]) : 4;
    if (bin.empty()) {
        std::fprintf(stderr, "usage: bench_orchestrator_engine_start ENGINE [rounds] (or set LANTERNA_TEST_ENGINE)\n");
        return 2;
    }
    fs::path root = fs::temp_directory_path() / ("lanterna-bench-orch-" + random_hex(8));
    fs::create_directories(root / "home");
    set_env_var("HOME", (root / "home").string());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        unset_env_var(name);
    // The orchestrator's data directory also goes under the temporary root.
    set_env_var("QUILLION_DATA_DIR", (root / "orch-data").string());
    std::string project = (root / "project").string();

    EngineManager engine;
    OrchestratorManager orchestrator;
    // The engine's first start sets up its database; neither runtime should pay for that in the figures.
    if (time_to_healthy(engine, orchestrator, bin, project, EngineRuntime::Direct) < 0) return 1;
    std::vector<double> direct, orchestrated;
    // Each round runs direct first and then orchestrator, so drift over the run affects both
    // series alike.
    for (int i = 0; i < rounds; ++i) {
        double d = time_to_healthy(engine, orchestrator, bin, project, EngineRuntime::Direct);
        double o = time_to_healthy(engine, orchestrator, bin, project, EngineRuntime::Orchestrator);
        if (d < 0 || o < 0) return 1;
        direct.push_back(d);
        orchestrated.push_back(o);
        std::printf("round %d: direct %.0f ms, orchestrator %.0f ms\n", i + 1, d, o);
    }
    // Called with the same context that every start received.
    engine.stop_all({&orchestrator, nullptr, nullptr});
    // The ratio is orchestrator over direct, so 1.10 means the orchestrator took 10% longer.
    double md = median(direct), mo = median(orchestrated);
    std::printf(
        "time to a healthy engine, median of %d: direct %.0f ms, orchestrator %.0f ms, ratio %.3f "
        "(target <= 1.15)\n",
        rounds, md, mo, mo / md);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
