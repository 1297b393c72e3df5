// Watcher latency: from a file write in the watched workspace's ".opencode" to the emitted reload event.
// Writes are spaced past the 750 ms debounce so every one is admitted; 500 writes take about 7 minutes.
// Run: build-<x>/bench_workspace_watcher [--writes N] [--spacing-ms M]   (defaults: 500 writes, 800 ms)
// The debounce discards rather than postpones, so the raw latency is what a user waits; the figure
// "beyond debounce" subtracts the 750 ms window as asked for comparison with a postponing design.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/crypto.h"
#include "core/events.h"
#include "workspace/local_commands.h"
#include "workspace/state.h"
#include "workspace/watch.h"

using namespace lanterna;
using Clock = std::chrono::steady_clock;

namespace {

// Becomes the iteration count when the benchmark is registered in main.
int g_writes = 500;
// The pause after each write, kept above the debounce so that no write is dropped.
int g_spacing_ms = 800;

// Nearest rank on a sorted copy, with index p*(n-1) rounded half up: for 500 samples at 0.99,
// 494.01 + 0.5 truncates to 494. Empty input gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(index, v.size() - 1)];
}

void BM_WatcherLatency(benchmark::State& s) {
    auto root = fs::temp_directory_path() / ("lanterna-bench-" + random_hex(8));
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    auto folder = root / "ws";
    fs::create_directories(folder / ".opencode" / "skills" / "demo");
    // The workspace is created and made active so its ".opencode" folder is watched; if either
    // step fails, the benchmark is skipped.
    auto created = workspace_create({folder.string(), "Bench", "minimal"});
    WorkspaceWatchState watch;
    if (!created.ok() || !workspace_set_runtime_active(created->selected_id, watch).ok()) {
        s.SkipWithError("could not activate the workspace");
        return;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Clock::time_point> seen;
    // The time is taken before locking, so waiting for the mutex is not counted as latency.
    int token = subscribe_events([&](const std::string& name, const Json&) {
        if (name != kReloadRequiredEvent) return;
        auto now = Clock::now();
        std::lock_guard lock(mutex);
        seen = now;
        cv.notify_all();
    });
    // One spacing before the first write, so it is as far from any earlier event as every later
    // write is.
    std::this_thread::sleep_for(std::chrono::milliseconds(g_spacing_ms));
    auto file = folder / ".opencode" / "skills" / "demo" / "SKILL.md";
    std::vector<double> raw_ms;
    int missed = 0;
    for (auto _ : s) {
        {
            std::lock_guard lock(mutex);
            // Cleared under the lock before the write, so an event from the previous write cannot
            // be taken for this one.
            seen.reset();
        }
        auto written = Clock::now();
        {
            std::ofstream out(file, std::ios::trunc);
            // The text includes the sample count, so each write changes the file's content.
            out << "write " << raw_ms.size() << "\n";
        }
        std::unique_lock lock(mutex);
        // Waits at most 2 s. The predicate handles spurious wakeups, and it returns at once if the
        // event arrived before the wait began.
        if (cv.wait_for(lock, std::chrono::seconds(2), [&] { return seen.has_value(); })) {
            double ms = std::chrono::duration<double, std::milli>(*seen - written).count();
            raw_ms.push_back(ms);
            // With manual time, the recorded iteration time is this latency, not the loop's wall
            // time including the sleep.
            s.SetIterationTime(ms / 1000.0);
        } else {
            ++missed;
            // A missed event counts as the full 2 s timeout and is left out of the percentiles.
            s.SetIterationTime(2.0);
        }
        // Unlocked before the sleep, so the callback can take the lock while the loop waits.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(g_spacing_ms));
    }
    unsubscribe_events(token);
    watch.stop();
    std::error_code ec;
    fs::remove_all(root, ec);

    // The "beyond" figures are plain differences, so they go negative if an event arrives in under
    // 750 ms.
    const double debounce = 750.0;
    // Each iteration adds to exactly one of raw_ms or missed, so this equals the iteration count.
    s.counters["writes"] = static_cast<double>(raw_ms.size() + missed);
    s.counters["missed"] = missed;
    s.counters["raw_p50_ms"] = percentile(raw_ms, 0.50);
    s.counters["raw_p99_ms"] = percentile(raw_ms, 0.99);
    s.counters["beyond_debounce_p50_ms"] = percentile(raw_ms, 0.50) - debounce;
    s.counters["beyond_debounce_p99_ms"] = percentile(raw_ms, 0.99) - debounce;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--writes") == 0 && i + 1 < argc) {
            g_writes = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        if (std::strcmp(argv[i], "--spacing-ms") == 0 && i + 1 < argc) {
            // Floored at 760 ms, 10 ms above the debounce; a non-number reads as 0 and so becomes
            // 760.
            g_spacing_ms = std::max(760, std::atoi(argv[++i]));
            continue;
        }
        args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // Registered at run time rather than with BENCHMARK, so the iteration count can come from the
    // parsed flags.
    benchmark::RegisterBenchmark("BM_WatcherLatency", BM_WatcherLatency)
        ->Iterations(g_writes)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
