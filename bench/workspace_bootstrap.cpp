// workspace_bootstrap over a state file of 1,000 local workspaces (target: under 5 ms per call).
// Run: build-<x>/bench_workspace_bootstrap [--workspaces N] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "core/crypto.h"
#include "workspace/local_commands.h"
#include "workspace/state.h"
#include "workspace/watch.h"

using namespace lanterna;

namespace {

// Set from "--workspaces" before prepare() runs, and reported as a counter.
int g_workspaces = 1000;
// Set by prepare() and removed at the end of main.
fs::path g_root;

// HOME and XDG_DATA_HOME point into the temporary root, so code that reads them looks there. Each
// workspace gets a real folder with ".opencode/skills" and a creation time one millisecond after
// the previous one.
void prepare() {
    g_root = fs::temp_directory_path() / ("lanterna-bench-" + random_hex(8));
    fs::create_directories(g_root / "home");
    ::setenv("HOME", (g_root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    WorkspaceState state;
    for (int i = 0; i < g_workspaces; ++i) {
        auto folder = g_root / "ws" / ("project-" + std::to_string(i));
        fs::create_directories(folder / ".opencode" / "skills");
        // fs::canonical needs the folder to exist, which is why it is created on the line above.
        auto info = make_local_workspace("Project " + std::to_string(i), fs::canonical(folder).string(), "starter",
                                         1700000000000ull + i);
        state.workspaces.push_back(std::move(info));
    }
    // The selected and watched workspace sits mid-list; for 1000 workspaces that is index 500.
    state.selected_workspace_id = state.workspaces[g_workspaces / 2].id;
    state.watched_workspace_id = state.selected_workspace_id;
    if (!save_workspace_state(state).ok()) std::abort();
}

void BM_WorkspaceBootstrap(benchmark::State& s) {
    // One watch state serves every iteration, and it is stopped only after timing ends, so stop's
    // cost is not measured.
    WorkspaceWatchState watch;
    for (auto _ : s) {
        auto list = workspace_bootstrap(watch);
        // SkipWithError marks the run as failed, but the loop keeps going.
        if (!list.ok()) s.SkipWithError(list.error().c_str());
        benchmark::DoNotOptimize(list);
    }
    watch.stop();
    s.counters["workspaces"] = g_workspaces;
}
BENCHMARK(BM_WorkspaceBootstrap)->Unit(benchmark::kMillisecond);

// The load alone (read, parse, re-derive ids), to see where the time goes.
void BM_LoadWorkspaceState(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(load_workspace_state());
}
BENCHMARK(BM_LoadWorkspaceState)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--workspaces") == 0 && i + 1 < argc) {
            // Consumes the flag and its value so Google Benchmark never sees them; values below 1,
            // and non-numbers (which atoi reads as 0), become 1.
            g_workspaces = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    prepare();
    // The command prints a progress line per call; keep the report readable.
    int report_fd = ::dup(1);
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    std::ofstream report("/dev/fd/" + std::to_string(report_fd));
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_root, ec);
    return 0;
}
