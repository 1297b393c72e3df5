// list_local_skills over 2,000 skills spread over four roots (three in the project, one in the home folder).
// Target: under 30 ms per listing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "content/skill_commands.h"
#include "core/crypto.h"

namespace fs = std::filesystem;

namespace {

// Owns the temporary layout: a project directory holding a .git directory and three skill roots,
// plus one skill root under a temporary HOME. The destructor removes all of it.
struct SkillTree {
    fs::path root, project;

    SkillTree() {
        root = fs::temp_directory_path() / ("lanterna-bench-skills-" + lanterna::random_hex(8));
        project = root / "repo";
        fs::create_directories(project / ".git");
        auto home = root / "home";
        // HOME is redirected into the temporary root, where the fourth skill root lies, before any
        // skill is written.
        setenv("HOME", home.c_str(), 1);
        const fs::path roots[] = {project / ".opencode" / "skills", project / ".claude" / "skills",
                                  project / ".agents" / "skills", home / ".config" / "opencode" / "skills"};
        std::string body;
        for (int line = 0; line < 30; ++line)
            body += "- Step " + std::to_string(line) + ": do the thing carefully and `check` it.\n";
        for (int i = 0; i < 2000; ++i) {
            // i % 4 picks the root, so each of the four roots gets 500 skills.
            auto dir = roots[i % 4] / ("skill-" + std::to_string(i));
            fs::create_directories(dir);
            std::ofstream out(dir / "SKILL.md");
            out << "---\nname: skill-" << i << "\ndescription: Skill number " << i << "\nwhen: \"task " << i
                << " comes up\"\n---\n# Skill " << i << "\n\nHelps with task " << i << ".\n\n## When to use\n"
                << body;
        }
    }
    ~SkillTree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_ListLocalSkills2000(benchmark::State& state) {
    // Static, so the 2,000 files are written only once, on the first call and outside the timed
    // loop, and are removed when the program exits.
    static SkillTree tree;
    std::size_t count = 0;
    for (auto _ : state) {
        auto list = lanterna::list_local_skills(tree.project.string());
        if (!list.ok()) {
            // A failed listing marks the benchmark as errored and leaves the loop at once, so no
            // timing is reported for it.
            state.SkipWithError(list.error().c_str());
            return;
        }
        count = list->size();
        benchmark::DoNotOptimize(list);
    }
    // Exposes the size of the last listing as a counter, so a run that finds fewer than 2,000
    // skills shows it in the output.
    state.counters["skills"] = static_cast<double>(count);
}
BENCHMARK(BM_ListLocalSkills2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
