// Cost of an engine start in the direct runtime beyond its fixed 2-second early-exit window, with a stand-in
// engine that starts at once.   build-<you>/bench_engine_start [rounds, default 10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/crypto.h"
#include "core/env.h"
#include "engine/engine_manager.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    int rounds = argc >= 2 ? std::atoi(argv[1]) : 10;
    fs::path root = fs::temp_directory_path() / ("lanterna-bench-start-" + lanterna::random_hex(8));
    fs::create_directories(root / "home");
    lanterna::set_env_var("HOME", (root / "home").string());
    fs::path bin = root / "opencode";
    // exec replaces the shell with a long sleep, so the process is still running when the
    // early-exit window ends.
    std::ofstream(bin) << "#!/bin/sh\nexec sleep 1000\n";
    fs::permissions(bin, fs::perms(0755));

    lanterna::EngineManager engine;
    std::vector<double> extra_ms;
    for (int i = 0; i < rounds; ++i) {
        lanterna::EngineStartRequest r;
        r.project_dir = (root / "project").string();
        r.opencode_bin_path = bin.string();
        r.runtime = lanterna::EngineRuntime::Direct;
        // Only the start call is timed, and it includes the fixed 2-second window. A measured 2013
        // ms is therefore recorded as 13 ms extra.
        auto start = Clock::now();
        auto info = engine.start(r, {});
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!info.ok()) {
            std::fprintf(stderr, "start failed: %s\n", info.error().c_str());
            return 1;
        }
        extra_ms.push_back(ms - 2000.0);
    }
    engine.stop();
    // Sorting makes front and back the minimum and maximum. The median is element size / 2, which
    // is index 5 for 10 rounds.
    std::sort(extra_ms.begin(), extra_ms.end());
    double sum = 0;
    for (double v : extra_ms) sum += v;
    std::printf(
        "engine_start (direct, stand-in engine), %d rounds: time beyond the 2000 ms window: "
        "min %.2f ms, median %.2f ms, mean %.2f ms, max %.2f ms (target < 30 ms)\n",
        rounds, extra_ms.front(), extra_ms[extra_ms.size() / 2], sum / extra_ms.size(), extra_ms.back());
    fs::remove_all(root);
    return 0;
}
