// How closely a scheduled engine restart keeps its delay: a stand-in engine crashes shortly after each start;
// the delays (1 s ... 60 s) run at a reduced time scale. Error = actual wake-up - scheduled delay.
//   build-<you>/bench_engine_restart_timing [crash loops, default 3] [time scale, default 0.02]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/crypto.h"
#include "core/env.h"
#include "engine/engine_manager.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    // Positional arguments: the loop count, then the scale that multiplies every restart delay. At
    // 0.02 the delays of 1 s to 60 s become 20 ms to 1200 ms.
    int loops = argc >= 2 ? std::atoi(argv[1]) : 3;
    double scale = argc >= 3 ? std::atof(argv[2]) : 0.02;
    fs::path root = fs::temp_directory_path() / ("lanterna-bench-restart-" + lanterna::random_hex(8));
    fs::create_directories(root / "home");
    lanterna::set_env_var("HOME", (root / "home").string());
    fs::path bin = root / "opencode";
    // The script sleeps 0.1 s and exits with status 1, so each start ends in a crash about 100 ms
    // later.
    std::ofstream(bin) << "#!/bin/sh\nsleep 0.1\nexit 1\n";
    fs::permissions(bin, fs::perms(0755));

    // The mutex guards the schedule time, the scaled delay, the error list and the count. Both
    // callbacks and the waiting loop in main touch these.
    std::mutex m;
    std::condition_variable cv;
    Clock::time_point scheduled_at;
    double scheduled_ms = 0;
    std::vector<double> errors;
    int began = 0;

    lanterna::EngineManager engine;
    lanterna::EngineTuning tuning;
    tuning.time_scale = scale;
    tuning.on_restart_scheduled = [&](std::chrono::milliseconds d) {
        std::lock_guard lock(m);
        scheduled_at = Clock::now();
        // d is treated as the unscaled delay and multiplied by the scale, the same way the printed
        // range is derived. A 5000 ms delay at 0.02 is expected to take 100 ms.
        scheduled_ms = static_cast<double>(d.count()) * scale;
    };
    tuning.on_restart_began = [&] {
        std::lock_guard lock(m);
        // The error is the time since the last scheduling minus the scaled delay. An expected 100
        // ms with a wake-up 103 ms after scheduling records 3 ms.
        errors.push_back(std::chrono::duration<double, std::milli>(Clock::now() - scheduled_at).count() - scheduled_ms);
        ++began;
        cv.notify_all();
    };
    engine.set_tuning(tuning);

    for (int loop = 0; loop < loops; ++loop) {
        lanterna::EngineStartRequest r;
        r.project_dir = (root / "project").string();
        r.opencode_bin_path = bin.string();
        r.runtime = lanterna::EngineRuntime::Direct;
        if (auto started = engine.start(r, {}); !started.ok()) {
            std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
            return 1;
        }
        std::unique_lock lock(m);
        // The wait is cumulative: loop 0 waits for 10 begun restarts, loop 1 for 20, and so on.
        // Each wait is limited to 120 s.
        int target = (loop + 1) * 10;
        cv.wait_for(lock, std::chrono::seconds(120), [&] { return began >= target; });
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last engine's crash: nothing more
    }
    engine.stop();

    std::sort(errors.begin(), errors.end());
    // Rank percentile on the sorted errors: index ceil(p * n) - 1, clamped to the last element.
    // With 30 errors the median is index 14 and p99 is index 29.
    auto pct = [&](double p) {
        return errors[std::min(errors.size() - 1, static_cast<size_t>(std::ceil(p * errors.size())) - 1)];
    };
    double sum = 0;
    for (double v : errors) sum += v;
    std::printf(
        "scheduled restarts: %zu (time scale %.3f, delays %.0f ms ... %.0f ms); wake-up error: "
        "min %.2f ms, median %.2f ms, mean %.2f ms, p99 %.2f ms, max %.2f ms (target p99 < 50 ms)\n",
        errors.size(), scale, 1000 * scale, 60000 * scale, errors.front(), pct(0.5), sum / errors.size(), pct(0.99),
        errors.back());
    fs::remove_all(root);
    return 0;
}
