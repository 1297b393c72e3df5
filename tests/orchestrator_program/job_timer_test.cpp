// `job install` / `job uninstall` through the program, with a systemctl on PATH that records its calls.
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/text.h"
#include "platform/process.h"
#include "support/host_fakes.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class JobTimerTest : public testing::TempEnvTest {
protected:
    // A systemctl placed first on PATH appends each call's arguments to systemctl.log and succeeds
    // while FAKE_SYSTEMCTL is unset. The engine path and the job folder both contain a space, so
    // the tests can check the quoting in the unit files.
    void SetUp() override {
        TempEnvTest::SetUp();
        testing::write_program(root / "bin" / "systemctl", testing::kFakeSystemctl);
        set_env("PATH", (root / "bin").string() + ":/usr/bin:/bin");
        set_env("FAKE_SYSTEMCTL_LOG", (root / "systemctl.log").string());
        set_env("FAKE_SYSTEMCTL", std::nullopt);
        set_env("QUILLION_SCHEDULER_OPENCODE_PATH", "/opt/engine 1/opencode");
        // This is the user unit folder where install is expected to write, under the temporary XDG
        // config root.
        units = root / "xdg-config" / "systemd" / "user";
        job_file = root / "sched dir" / "scopes" / "s1" / "jobs" / "daily.json";
        testing::write_text(job_file, R"({"slug":"daily","name":"Daily","schedule":"0 9 * * 1-5","createdAt":"c",
                                          "scopeId":"s1"})");
    }
    // Runs the built program with a 30s limit. If the spawn fails it returns an empty RunOutput,
    // so the test fails on the exit code rather than stopping on a bad access.
    RunOutput orchestrator(const std::vector<std::string>& args) {
        SpawnOptions spawn;
        spawn.program = std::string(LANTERNA_BINARY_DIR) + "/quillion-orchestrator";
        spawn.args = args;
        auto out = run_process(spawn, 30s);
        EXPECT_TRUE(out.ok());
        return out.ok() ? *out : RunOutput{};
    }
    fs::path units, job_file;
};

TEST_F(JobTimerTest, InstallWritesQuotedUnitsAndEnablesTheTimer) {
    auto out = orchestrator({"job", "install", "--job-file", job_file.string()});
    ASSERT_EQ(out.exit_code, 0) << out.stderr_bytes;
    auto answer = parse_json(trim(out.stdout_bytes));
    ASSERT_TRUE(answer.ok()) << out.stdout_bytes;
    EXPECT_EQ((*answer)["installed"], true);
    EXPECT_EQ((*answer)["active"], true);
    EXPECT_TRUE((*answer)["reason"].is_null());
    EXPECT_EQ((*answer)["unit"], "com.opencode.job.s1.daily.timer");
    // The schedule "0 9 * * 1-5" becomes an OnCalendar with days 1 to 5 spelled Mon through Fri,
    // any date, and 09:00:00.
    EXPECT_EQ((*answer)["onCalendar"], "Mon,Tue,Wed,Thu,Fri *-*-* 09:00:00");
    // daemon-reload must come before enable --now, so the user manager has read the new units
    // before the timer is started.
    EXPECT_EQ(testing::read_text(root / "systemctl.log"),
              "--user daemon-reload\n--user enable --now com.opencode.job.s1.daily.timer\n");

    std::string service = testing::read_text(units / "com.opencode.job.s1.daily.service");
    // Every ExecStart argument is double-quoted, so the job path with its space stays one
    // argument. The timer always runs with --source schedule.
    EXPECT_NE(service.find(" \"job\" \"run\" \"--job-file\" \"" + job_file.string() + "\" \"--source\" \"schedule\"\n"),
              std::string::npos)
        << service;
    // The scheduler's engine path is carried into the service in a quoted Environment line, space
    // included.
    EXPECT_NE(service.find("Environment=\"QUILLION_SCHEDULER_OPENCODE_PATH=/opt/engine 1/opencode\"\n"),
              std::string::npos)
        << service;
    std::string timer = testing::read_text(units / "com.opencode.job.s1.daily.timer");
    EXPECT_NE(timer.find("OnCalendar=Mon,Tue,Wed,Thu,Fri *-*-* 09:00:00\n"), std::string::npos) << timer;

    // Uninstall removes both unit files, then runs disable --now followed by daemon-reload.
    out = orchestrator({"job", "uninstall", "--job-file", job_file.string()});
    ASSERT_EQ(out.exit_code, 0) << out.stderr_bytes;
    EXPECT_FALSE(fs::exists(units / "com.opencode.job.s1.daily.timer"));
    EXPECT_FALSE(fs::exists(units / "com.opencode.job.s1.daily.service"));
    EXPECT_TRUE(ends_with(testing::read_text(root / "systemctl.log"),
                          "--user disable --now com.opencode.job.s1.daily.timer\n--user daemon-reload\n"));
}

// In "down" mode systemctl fails the way it does without a user bus. Install still exits 0 and
// keeps the unit files, but reports active false and quotes the failed command, its status and its
// stderr.
TEST_F(JobTimerTest, WithoutAUserManagerTheFilesStayAndTheAnswerSaysWhy) {
    set_env("FAKE_SYSTEMCTL", "down");
    auto out = orchestrator({"job", "install", "--job-file", job_file.string()});
    ASSERT_EQ(out.exit_code, 0) << out.stderr_bytes;
    auto answer = parse_json(trim(out.stdout_bytes));
    ASSERT_TRUE(answer.ok()) << out.stdout_bytes;
    EXPECT_EQ((*answer)["installed"], true);
    EXPECT_EQ((*answer)["active"], false);
    EXPECT_EQ((*answer)["reason"],
              "systemctl --user daemon-reload failed (status 1): Failed to connect to bus: No medium found");
    EXPECT_TRUE(fs::exists(units / "com.opencode.job.s1.daily.timer"));
}

TEST_F(JobTimerTest, SchedulesWithoutATimerFormAndBadFlagsAreRefused) {
    // "@reboot" has no OnCalendar form. Install exits 1 before it writes any unit or calls
    // systemctl.
    testing::write_text(job_file, R"({"slug":"daily","name":"Daily","schedule":"@reboot","createdAt":"c"})");
    auto out = orchestrator({"job", "install", "--job-file", job_file.string()});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.stderr_bytes.find("Cannot install the schedule \"@reboot\" as a timer"), std::string::npos)
        << out.stderr_bytes;
    EXPECT_FALSE(fs::exists(units));
    EXPECT_FALSE(fs::exists(root / "systemctl.log"));

    // A missing --job-file, an unknown subcommand and a flag with no value are all usage errors
    // with exit 2.
    EXPECT_EQ(orchestrator({"job", "uninstall"}).exit_code, 2);
    EXPECT_EQ(orchestrator({"job", "frobnicate"}).exit_code, 2);
    EXPECT_EQ(orchestrator({"job", "install", "--job-file"}).exit_code, 2);
}

}  // namespace
}  // namespace lanterna
