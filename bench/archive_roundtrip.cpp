// Export and import of a ".opencode" tree of 5,000 small files, against `zip -qr` and `unzip -q` on the same
// tree and the same archive, in one run. Prints ours/zip and ours/unzip (target: 1.0 or less each).
// Run: build-<x>/bench_archive_roundtrip [--files N] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core/crypto.h"
#include "core/files.h"
#include "workspace/archive_export.h"
#include "workspace/archive_unpack.h"

using namespace lanterna;

namespace {

// Number of files in the generated tree. main replaces it from --files before prepare runs, so the
// tree and the printed ratio use the same count.
int g_files = 5000;
fs::path g_root;
fs::path g_tree;
fs::path g_archive;  // written by our export; the input of both imports

// Builds the tree under a fresh temporary root: one opencode.json at the top and g_files Markdown
// files under .opencode, each with its own heading followed by the same eight-line body. Every
// benchmark reads this tree or the archive beside it, so this must run before any of them.
void prepare() {
    g_root = fs::temp_directory_path() / ("lanterna-bench-archive-" + random_hex(8));
    g_tree = g_root / "workspace";
    if (!write_file(g_tree / "opencode.json", "{\n  \"model\": \"anthropic/claude\"\n}\n").ok()) std::abort();
    std::string body;
    for (int line = 0; line < 8; ++line)
        body += "Step " + std::to_string(line) + ": do the thing the skill describes.\n";
    for (int i = 0; i < g_files; ++i) {
        // Fifty consecutive files share a skill directory and are spread over five part
        // directories by i % 5. With 5,000 files that gives skill-0 to skill-99, and file 123
        // lands in skill-2/part-3.
        auto dir =
            g_tree / ".opencode" / "skills" / ("skill-" + std::to_string(i / 50)) / ("part-" + std::to_string(i % 5));
        auto file = dir / ("file-" + std::to_string(i) + ".md");
        if (!write_file(file, "# File " + std::to_string(i) + "\n" + body).ok()) std::abort();
    }
    g_archive = g_root / "ours.zip";
}

// A nonzero status from the shell aborts the whole run, so a failing tool is never timed as if it
// were a fast one.
void run_or_abort(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "command failed: %s\n", command.c_str());
        std::abort();
    }
}

// Selects the files to export from the tree, then writes them to output. Any failure aborts,
// because a ratio against a partial archive would mean nothing. The returned report goes to
// DoNotOptimize in the benchmark loop.
Json export_once(const fs::path& output) {
    auto selection = collect_export_files(g_tree);
    if (!selection.ok()) std::abort();
    auto report = write_export_archive(output.string(), *selection, {"ws_000000000000", "bench", g_tree.string()});
    if (!report.ok()) {
        std::fprintf(stderr, "%s\n", report.error().c_str());
        std::abort();
    }
    return *report;
}

void BM_ExportOurs(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(export_once(g_archive));
}

void BM_ExportZipTool(benchmark::State& state) {
    // The tool writes its archive to a path of its own, so our archive, which both import
    // benchmarks read, is never overwritten.
    fs::path out = g_root / "tool.zip";
    std::string command = "cd '" + g_tree.string() + "' && zip -qr '" + out.string() + "' opencode.json .opencode";
    for (auto _ : state) {
        // Deleting the previous archive outside the timed region makes zip build a new one in each
        // iteration instead of updating the old one.
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        run_or_abort(command);
    }
}

void BM_ImportOurs(benchmark::State& state) {
    fs::path target = g_root / "imported-ours";
    for (auto _ : state) {
        // Each import starts from an empty target, cleared outside the timed region, which is the
        // same starting state the unzip benchmark uses.
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
        auto result = unpack_config_archive(g_archive.string(), target.string());
        if (!result.ok()) {
            std::fprintf(stderr, "%s\n", result.error().c_str());
            std::abort();
        }
    }
}

void BM_ImportUnzipTool(benchmark::State& state) {
    fs::path target = g_root / "imported-unzip";
    // Reads g_archive, the archive our export wrote, so both imports unpack exactly the same
    // bytes.
    std::string command = "unzip -q '" + g_archive.string() + "' -d '" + target.string() + "'";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
        run_or_abort(command);
    }
}

// Keeps each benchmark's mean wall time so the ratios can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_None) {}
    // Prints the usual console table first, then stores each run's real time in the benchmark's
    // unit (milliseconds here). The key is the bare function name, which is what main looks up.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // Only plain iteration runs and mean aggregates are stored. Other aggregates, such as
        // median or stddev, would otherwise overwrite the figure kept for the same name.
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "mean")
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> times;
};

}  // namespace

// All four use real time and a fixed six iterations. The zip and unzip work happens in child
// processes, and the benchmark thread's CPU time would not include it.
BENCHMARK(BM_ExportOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_ExportZipTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_ImportOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_ImportUnzipTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

int main(int argc, char** argv) {
    // Takes --files N out of argv before the library sees the flags. The pair is shifted out
    // together with the terminating null, so [prog, --files, 100, --benchmark_filter=X] becomes
    // [prog, --benchmark_filter=X] with argc 2.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--files") == 0) {
            g_files = std::atoi(argv[i + 1]);
            for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    prepare();
    export_once(g_archive);  // the import benchmarks need the archive even when filtered alone
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* tool) {
        // Skips a pair when either benchmark was filtered out or the tool's time is not positive,
        // since the division would then mean nothing.
        if (!reporter.times.count(ours) || !reporter.times.count(tool) || reporter.times[tool] <= 0) return;
        std::printf("%s / %s = %.3f (%.1f ms / %.1f ms, %d files)\n", ours, tool,
                    reporter.times[ours] / reporter.times[tool], reporter.times[ours], reporter.times[tool], g_files);
    };
    ratio("BM_ExportOurs", "BM_ExportZipTool");
    ratio("BM_ImportOurs", "BM_ImportUnzipTool");
    benchmark::Shutdown();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing after the results are printed.
    fs::remove_all(g_root, ec);
    return 0;
}
