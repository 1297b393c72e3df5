// Scheduled jobs: which files are jobs, scope ids and filters, ordering, the loose name match, and deletion
// of job files and launch agents (with a recording stand-in for launchctl).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "core/json.h"
#include "scheduler/job_delete.h"
#include "scheduler/job_names.h"
#include "scheduler/job_store.h"
#include "support/temp_env.h"

namespace lanterna {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Builds the smallest valid job: slug, name, schedule and createdAt. The extra text is spliced in
// as raw JSON members after them.
std::string job_text(const std::string& slug, const std::string& name, const std::string& extra = "") {
    return R"({"slug":")" + slug + R"(","name":")" + name + R"(","schedule":"0 9 * * *","createdAt":"2026-01-01")" +
           (extra.empty() ? "" : "," + extra) + "}";
}

std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& job : list) out.push_back(job["name"].get<std::string>());
    return out;
}

class SchedulerJobsTest : public testing::TempEnvTest {
protected:
    // The home variable is padded with spaces, so every test here also depends on the value being
    // trimmed.
    void SetUp() override {
        TempEnvTest::SetUp();
        scheduler_home = root / "scheduler-home";
        set_env("QUILLION_SCHEDULER_HOME", "  " + scheduler_home.string() + " ");
        scopes = scheduler_home / ".config/opencode/scheduler/scopes";
        legacy = scheduler_home / ".config/opencode/jobs";
        agents = home / "Library/LaunchAgents";
    }
    // On a listing error it records a failure and gives an empty list, so the test's comparison
    // still runs.
    std::vector<std::string> listed(const std::optional<std::string>& scope = std::nullopt) {
        auto list = scheduler_list_jobs(scope);
        EXPECT_TRUE(list.ok()) << list.error();
        return list.ok() ? names_of(*list) : std::vector<std::string>{};
    }
    fs::path scheduler_home, scopes, legacy, agents;
};

TEST_F(SchedulerJobsTest, OnlyWellFormedJsonFilesAreJobs) {
    struct Row {
        const char* file;
        std::string text;
        bool listed;
    } rows[] = {
        {"ok.json", job_text("ok", "ok"), true},
        {"no-created.json", R"({"slug":"a","name":"no-created","schedule":"x"})", false},
        {"no-slug.json", R"({"name":"no-slug","schedule":"x","createdAt":"t"})", false},
        {"no-schedule.json", R"({"slug":"a","name":"no-schedule","createdAt":"t"})", false},
        {"null-name.json", R"({"slug":"a","name":null,"schedule":"x","createdAt":"t"})", false},
        {"twice.json", job_text("a", "twice", R"("slug":"b")"), false},
        {"run-twice.json", job_text("a", "run-twice", R"("run":{"agent":"x","agent":"y"})"), false},
        {"bad-timeout.json", job_text("a", "bad-timeout", R"("timeoutSeconds":3000000000)"), false},
        {"float-code.json", job_text("a", "float-code", R"("lastRunExitCode":1.5)"), false},
        {"bad-port.json", job_text("a", "bad-port", R"("run":{"port":-1})"), false},
        {"unknown-keys.json", job_text("a", "unknown-keys", R"("future":1,"future":2)"), true},
        {"not-json.json", "{", false},
        {"array.json", "[]", false},
        {"upper.JSON", job_text("a", "upper"), false},
        {"backup.json.bak", job_text("a", "backup"), false},
    };
    // Rejected rows cover missing required keys, a null name, duplicate keys at top level or
    // nested in run, a timeout beyond 32-bit range, a fractional exit code and a negative port.
    // Duplicated unknown keys are tolerated, and only a lowercase ".json" name is read.
    for (const auto& row : rows) write_text(legacy / row.file, row.text);
    std::vector<std::string> expected;
    for (const auto& row : rows)
        if (row.listed) expected.push_back(row.file == std::string("ok.json") ? "ok" : "unknown-keys");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed(), expected);
}

TEST_F(SchedulerJobsTest, WritesEveryKeyInOrder) {
    write_text(
        legacy / "full.json",
        job_text(
            "daily", "Daily",
            R"("timeoutSeconds":-5,"run":{"prompt":"p","files":["a"],"port":4096,"continue":true},"lastRunExitCode":2)"));
    auto list = scheduler_list_jobs(std::nullopt);
    ASSERT_TRUE(list.ok()) << list.error();
    // Every known key appears in a fixed order, with absent keys written as null. A negative
    // timeoutSeconds is passed through unchanged.
    EXPECT_EQ(to_compact_json((*list)[0]),
              R"({"scopeId":null,"timeoutSeconds":-5,"slug":"daily","name":"Daily","schedule":"0 9 * * *",)"
              R"("prompt":null,"attachUrl":null,"run":{"prompt":"p","command":null,"arguments":null,"files":["a"],)"
              R"("agent":null,"model":null,"variant":null,"title":null,"share":null,"continue":true,"session":null,)"
              R"("runFormat":null,"attachUrl":null,"port":4096},"source":null,"workdir":null,"createdAt":"2026-01-01",)"
              R"("updatedAt":null,"lastRunAt":null,"lastRunExitCode":2,"lastRunError":null,"lastRunSource":null,)"
              R"("lastRunStatus":null})");
}

TEST_F(SchedulerJobsTest, ScopesOrderAndFilters) {
    fs::path work = root / "work";
    fs::create_directories(work);
    fs::create_directory_symlink(work, root / "work-link");
    // The scope id comes from the folder name ("abc") unless the file states its own, as
    // "two.json" does with "xyz".
    write_text(scopes / "abc/jobs/one.json", job_text("one", "beta", R"("workdir":")" + work.string() + R"(")"));
    write_text(scopes / "abc/jobs/two.json",
               job_text("two", "Alpha", R"("scopeId":"xyz","workdir":")" + (root / "work-link").string() + R"(")"));
    // A plain file among the scope folders is not treated as a scope.
    write_text(scopes / "not-a-scope", "file");
    write_text(legacy / "three.json", job_text("three", "alpha", R"("workdir":"  ")"));
    write_text(legacy / "four.json", job_text("four", "gamma"));

    auto list = scheduler_list_jobs(std::nullopt);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(names_of(*list), (std::vector<std::string>{"Alpha", "alpha", "beta", "gamma"}));
    EXPECT_EQ((*list)[0]["scopeId"], "xyz");
    EXPECT_EQ((*list)[2]["scopeId"], "abc");
    EXPECT_TRUE((*list)[3]["scopeId"].is_null());

    // The filter is trimmed and resolved through the symlink, so both jobs in "work", by either
    // path, match. The empty filter matches only "alpha", whose workdir is blank, and not "gamma",
    // which has none.
    EXPECT_EQ(listed((root / "work-link").string() + " "), (std::vector<std::string>{"Alpha", "beta"}));
    EXPECT_EQ(listed(""), std::vector<std::string>{"alpha"});
    EXPECT_EQ(listed((root / "elsewhere").string()), std::vector<std::string>{});
}

TEST_F(SchedulerJobsTest, WithoutAnyHomeBothCommandsFail) {
    // A blank scheduler home counts as unset. With HOME and USERPROFILE also removed, no home is
    // left.
    set_env("QUILLION_SCHEDULER_HOME", " ");
    set_env("HOME", std::nullopt);
    set_env("USERPROFILE", std::nullopt);
    auto list = scheduler_list_jobs(std::nullopt);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "Failed to resolve home directory");
    auto removed = scheduler_delete_job("x", std::nullopt, system_launch_agents());
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), "Failed to resolve home directory");
}

TEST(SchedulerJobNames, SlugFormAndMatching) {
    // Letters are lowercased, runs of other characters become one dash and the ends are trimmed.
    // Non-ASCII letters are dropped: "Ünïcode" gives "n-code".
    EXPECT_EQ(job_slug_form("  Daily Report!  "), "daily-report");
    EXPECT_EQ(job_slug_form("Ünïcode -- Job"), "n-code-job");
    EXPECT_EQ(job_slug_form("!!!"), "");

    auto job = [](std::string slug, std::string name) {
        ScheduledJob j;
        j.slug = std::move(slug);
        j.name = std::move(name);
        return j;
    };
    std::vector<ScheduledJob> jobs = {job("weekly", "Weekly report"), job("x-daily-report", "Something"),
                                      job("daily-report", "Daily")};
    struct Row {
        const char* query;
        std::optional<std::size_t> found;
    } rows[] = {
        {"Daily Report!", 1},  // an earlier job passing a later test wins
        {"daily-report", 1},  {"weekly", 0},    {"WEEKLY REPORT", 0},
        {"report", 0},        {"something", 1}, {"missing", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(find_job_index(jobs, row.query), row.found) << row.query;

    EXPECT_EQ(to_lower_unicode("ÄÖÜ Σ Ж"), "äöü σ ж");
    EXPECT_FALSE(is_plain_file_component("../x"));
    EXPECT_FALSE(is_plain_file_component(".."));
    EXPECT_TRUE(is_plain_file_component("daily"));
}

class SchedulerDeleteTest : public SchedulerJobsTest {
protected:
    std::vector<fs::path> unloaded;
    // Records each plist path handed to the unload step, so no real launchctl runs. The other two
    // members are left empty.
    LaunchAgentControl recorder() {
        return {[this](const fs::path& plist) { unloaded.push_back(plist); }, {}, {}};
    }
};

TEST_F(SchedulerDeleteTest, RemovesAgentsJobFileAndStrayCopies) {
    write_text(scopes / "s1/jobs/daily.json", job_text("daily", "Daily", R"("scopeId":"s1")"));
    write_text(legacy / "daily.json", job_text("daily", "Daily copy"));
    write_text(agents / "com.opencode.job.s1.daily.plist", "<plist/>");
    write_text(agents / "com.opencode.job.daily.plist", "<plist/>");
    write_text(agents / "com.opencode.job.other.plist", "<plist/>");

    auto removed = scheduler_delete_job("  daily ", std::nullopt, recorder());
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ((*removed)["name"], "Daily");
    EXPECT_EQ((*removed)["scopeId"], "s1");
    // Both the scoped and the unscoped agent are unloaded, scoped first, and an agent for another
    // slug is kept.
    EXPECT_EQ(unloaded, (std::vector<fs::path>{agents / "com.opencode.job.s1.daily.plist",
                                               agents / "com.opencode.job.daily.plist"}));
    EXPECT_FALSE(fs::exists(agents / "com.opencode.job.s1.daily.plist"));
    EXPECT_FALSE(fs::exists(agents / "com.opencode.job.daily.plist"));
    EXPECT_TRUE(fs::exists(agents / "com.opencode.job.other.plist"));
    EXPECT_FALSE(fs::exists(scopes / "s1/jobs/daily.json"));
    // The legacy copy shares the slug but not the name, and it is removed too.
    EXPECT_FALSE(fs::exists(legacy / "daily.json"));
}

TEST_F(SchedulerDeleteTest, NoAgentsMeansNoUnloadAndMessages) {
    write_text(legacy / "report.json", job_text("report", "Report"));
    auto removed = scheduler_delete_job("Report", std::nullopt, recorder());
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_TRUE(unloaded.empty());
    EXPECT_FALSE(fs::exists(legacy / "report.json"));

    struct Row {
        const char* name;
        std::string error;
    } rows[] = {{"   ", "name is required"}, {" Nope ", "Job \"Nope\" not found."}};
    for (const auto& row : rows) {
        auto r = scheduler_delete_job(row.name, std::nullopt, recorder());
        EXPECT_EQ(r.ok() ? "<ok>" : r.error(), row.error) << row.name;
    }

    // A job file in a folder that does not allow removal.
    write_text(legacy / "locked.json", job_text("locked", "Locked"));
    // Without write permission the folder keeps its entries. Permissions are restored before any
    // assertion, so a failure still leaves the folder removable.
    fs::permissions(legacy, fs::perms::owner_read | fs::perms::owner_exec);
    auto locked = scheduler_delete_job("locked", std::nullopt, recorder());
    fs::permissions(legacy, fs::perms::owner_all);
    // Root ignores the permission bits, so the error is checked only for other users.
    if (::geteuid() != 0) {
        ASSERT_FALSE(locked.ok());
        EXPECT_EQ(locked.error(), "Failed to remove job file: Permission denied (os error 13)");
    }
}

TEST_F(SchedulerDeleteTest, NamesFromJobFilesNeverLeaveTheirFolders) {
    // A slug or scope id with path separators must not turn into a path outside the agent or job folders.
    write_text(home / "Library/victim.plist", "keep");
    write_text(scheduler_home / ".config/opencode/victim.json", "keep");
    write_text(legacy / "evil.json", job_text("../victim", "Evil", R"("scopeId":"../../..")"));
    auto removed = scheduler_delete_job("evil", std::nullopt, recorder());
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_FALSE(fs::exists(legacy / "evil.json"));
    // Neither the "../victim" slug nor the "../../.." scope id led to any unload, although the job
    // file itself was removed.
    EXPECT_TRUE(unloaded.empty());
    EXPECT_EQ(read_text(home / "Library/victim.plist"), "keep");
    EXPECT_EQ(read_text(scheduler_home / ".config/opencode/victim.json"), "keep");
}

}  // namespace
}  // namespace lanterna
