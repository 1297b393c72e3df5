// Jobs on a systemd timetable: cron to calendar expressions, unit quoting and names, and deleting a job stops
// and removes its timer units (with a recording stand-in for systemctl).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/files.h"
#include "platform/process.h"
#include "scheduler/job_delete.h"
#include "scheduler/systemd_timer.h"
#include "support/temp_env.h"

namespace lanterna {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

TEST(CronToCalendarTest, MapsWhatItCanAndRefusesTheRest) {
    // One expected conversion: the cron text and either the calendar expression it must become or,
    // when calendar is null, a piece of text the error message must contain.
    struct Row {
        const char* cron;
        const char* calendar;  // null: refused
        const char* error = "";
    };
    // Worked cases: "5/20" in the minute field expands from 5 in steps of 20 up to 59, giving
    // 05,25,45. "1-10/3" gives 01,04,07,10. Weekday 0 and 7 both mean Sunday, so "0,7,6" merges
    // into "Sat,Sun", listed Monday first. Month and weekday names match in any case, and extra
    // spaces between fields are tolerated. The @ shortcuts are matched case-insensitively.
    const Row rows[] = {
        {"*/15 * * * *", "*-*-* *:00/15:00"},
        {"0 9 * * 1-5", "Mon,Tue,Wed,Thu,Fri *-*-* 09:00:00"},
        {"30 18 1 * *", "*-*-01 18:30:00"},
        {"0 0 * JAN,jul sun", "Sun *-01,07-* 00:00:00"},
        {"0 12 * * 7", "Sun *-*-* 12:00:00"},
        {"0 12 * * 0,7,6", "Sat,Sun *-*-* 12:00:00"},
        {"5/20 3 * * *", "*-*-* 03:05,25,45:00"},
        {"1-10/3 */6 * * *", "*-*-* 00/6:01,04,07,10:00"},
        {"  0   0 */2 *  mon-wed ", nullptr, "both the day of the month and the day of the week"},
        {"0 0 15 */3 *", "*-01/3-15 00:00:00"},
        {"@daily", "*-*-* 00:00:00"},
        {"@Weekly", "Sun *-*-* 00:00:00"},
        {"@hourly", "*-*-* *:00:00"},
        {"@monthly", "*-*-01 00:00:00"},
        {"@annually", "*-01-01 00:00:00"},
        {"@reboot", nullptr, "has no timer form"},
        {"* * * *", nullptr, "expected five fields"},
        {"60 * * * *", nullptr, "the minute field has 60, outside 0..59"},
        {"0 0 1 * 1", nullptr, "both the day of the month and the day of the week"},
        {"0 0 * * 8", nullptr, "outside 0..7"},
        {"*/0 * * * *", nullptr, "bad step"},
        {"5-1 * * * *", nullptr, "backwards range"},
        {"x * * * *", nullptr, "not a number"},
        {"1,,2 * * * *", nullptr, "empty list item"},
        {"", nullptr, "the schedule is empty"},
    };
    // The check against the service manager's parser runs only where systemd-analyze is installed
    // and executable. Elsewhere only the text comparison is made.
    bool can_verify = ::access("/usr/bin/systemd-analyze", X_OK) == 0;
    // Both branches run for every row: refused rows check only the error, and accepted rows check
    // the text and then, if possible, the parser.
    for (const auto& row : rows) {
        auto r = cron_to_on_calendar(row.cron);
        if (!row.calendar) {
            // The streamed value is built only when the assertion fails, that is, when r did hold
            // an expression, so dereferencing it there is valid.
            ASSERT_FALSE(r.ok()) << row.cron << " -> " << *r;
            // Only a substring is required, so the rest of each message's wording can change
            // without breaking the row.
            EXPECT_NE(r.error().find(row.error), std::string::npos) << row.cron << ": " << r.error();
            continue;
        }
        ASSERT_TRUE(r.ok()) << row.cron << ": " << r.error();
        EXPECT_EQ(*r, row.calendar) << row.cron;
        if (can_verify) {
            // The service manager's own parser must accept every expression we write.
            SpawnOptions check;
            check.program = "/usr/bin/systemd-analyze";
            // "systemd-analyze calendar" parses the expression and exits non-zero when it cannot.
            check.args = {"calendar", *r};
            // The ten-second bound keeps a stuck tool from stalling the loop.
            auto out = run_process(check, std::chrono::seconds(10));
            ASSERT_TRUE(out.ok());
            EXPECT_TRUE(out->success()) << *r << ": " << out->stderr_bytes;
        }
    }
}

TEST(SystemdUnitTextTest, QuotingLabelsAndUnits) {
    struct Row {
        const char* word;
        const char* quoted;
    };
    // Each word is wrapped in double quotes. A backslash or quote gains a backslash, and % and $
    // are doubled, so the unit parser reads them as plain characters rather than specifiers or
    // variables.
    const Row rows[] = {
        {"/usr/bin/quillion-orchestrator", "\"/usr/bin/quillion-orchestrator\""},
        {"/home/a b/job.json", "\"/home/a b/job.json\""},
        {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
        {"100% of $HOME", "\"100%% of $$HOME\""},
    };
    for (const auto& row : rows) EXPECT_EQ(*systemd_quote(row.word), row.quoted) << row.word;
    // A newline cannot be written inside one quoted unit word, so quoting returns an error instead
    // of a value.
    EXPECT_FALSE(systemd_quote("two\nlines").ok());

    ScheduledJob job;
    job.slug = "daily";
    job.name = "Daily 100%\nreport";
    job.scope_id = "s1";
    // With a usable scope id there are two label candidates for the same job: the scoped one
    // first, then the unscoped one.
    EXPECT_EQ(job_unit_labels(job), (std::vector<std::string>{"com.opencode.job.s1.daily", "com.opencode.job.daily"}));
    job.scope_id = "a/b";
    // A scope id containing a slash is left out, and only the unscoped label remains.
    EXPECT_EQ(job_unit_labels(job), (std::vector<std::string>{"com.opencode.job.daily"}));
    // Without a scope, the unit text below is built for the plain label.
    job.scope_id.reset();

    // The arguments are the label, a program path containing a space, the job file, the calendar
    // expression, and the environment pairs written as Environment= lines.
    auto texts = job_unit_texts(job, "com.opencode.job.daily", "/opt/q o/quillion-orchestrator", "/j/d.json",
                                "*-*-* 09:00:00", {{"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(texts.ok()) << texts.error();
    // In Description the job name's newline becomes a space and its % is doubled. Every ExecStart
    // word is quoted separately, so the path with a space stays one argument.
    EXPECT_EQ(texts->service,
              "[Unit]\nDescription=Scheduled job: Daily 100%% report\n\n[Service]\nType=oneshot\n"
              "Environment=\"PATH=/usr/bin:/bin\"\n"
              "ExecStart=\"/opt/q o/quillion-orchestrator\" \"job\" \"run\" \"--job-file\" \"/j/d.json\" "
              "\"--source\" \"schedule\"\n");
    // Only this block is required, in this order. Persistent=true makes the service manager run an
    // activation missed while the machine was off, and Unit= ties the timer to the service with
    // the same label.
    EXPECT_NE(texts->timer.find("\nOnCalendar=*-*-* 09:00:00\nPersistent=true\nUnit=com.opencode.job.daily.service\n"),
              std::string::npos)
        << texts->timer;
    EXPECT_NE(texts->timer.find("WantedBy=timers.target"), std::string::npos);
}

// Each test gets a temporary root. The scheduler home points under it, and one job, slug daily in
// scope s1, is written before the test body runs.
class SchedulerTimerDeleteTest : public testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        set_env("QUILLION_SCHEDULER_HOME", (root / "sched").string());
        jobs = root / "sched" / ".config/opencode/scheduler/scopes/s1/jobs";
        // units is the user unit folder the tests seed and inspect, under the temporary config
        // root.
        units = root / "xdg-config" / "systemd" / "user";
        write_text(jobs / "daily.json",
                   R"({"slug":"daily","name":"Daily","schedule":"0 9 * * *","createdAt":"c","scopeId":"s1"})");
    }
    fs::path jobs, units;
};

TEST_F(SchedulerTimerDeleteTest, DeletingAJobStopsAndRemovesBothTimerCandidates) {
    // Both label candidates for the job get files, plus a service file. One unrelated timer must
    // survive the delete.
    for (const char* file : {"com.opencode.job.s1.daily.timer", "com.opencode.job.s1.daily.service",
                             "com.opencode.job.daily.timer", "com.opencode.job.other.timer"})
        write_text(units / file, "[Unit]\n");
    // The system's own control, with a systemctl on PATH that records how it was called.
    auto bin = root / "bin";
    // The script appends its arguments to a log and exits 1, so every systemctl call made by the
    // delete fails.
    write_text(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> \"" + (root / "systemctl.log").string() + "\"\nexit 1\n");
    ::chmod((bin / "systemctl").c_str(), 0755);
    // bin comes first on PATH, so this script is the systemctl that gets found.
    set_env("PATH", bin.string() + ":/usr/bin:/bin");

    // system_launch_agents() is the control that spawns systemctl, so its calls reach the
    // recording script.
    auto removed = scheduler_delete_job("daily", std::nullopt, system_launch_agents());
    ASSERT_TRUE(removed.ok()) << removed.error();
    // Each timer candidate is disabled with --now in label order, scoped first, followed by one
    // daemon-reload. The sequence still completes even though every call exits 1.
    EXPECT_EQ(read_text(root / "systemctl.log"),
              "--user disable --now com.opencode.job.s1.daily.timer\n"
              "--user disable --now com.opencode.job.daily.timer\n"
              "--user daemon-reload\n")
        << "failures are ignored and every step still runs";
    for (const char* gone :
         {"com.opencode.job.s1.daily.timer", "com.opencode.job.s1.daily.service", "com.opencode.job.daily.timer"})
        EXPECT_FALSE(fs::exists(units / gone)) << gone;
    // Only files named after this job's labels are removed.
    EXPECT_TRUE(fs::exists(units / "com.opencode.job.other.timer"));
    // The job's own JSON is removed along with its units.
    EXPECT_FALSE(fs::exists(jobs / "daily.json"));
}

// No unit files exist for the job here, so the delete must neither stop a timer nor reload.
TEST_F(SchedulerTimerDeleteTest, NoUnitsMeansNoServiceManagerCalls) {
    int stops = 0, reloads = 0;
    LaunchAgentControl control;
    // unload is a no-op. Only the timer stop and reload counters matter for this test.
    control.unload = [](const fs::path&) {};
    control.stop_timer = [&](const std::string&) { ++stops; };
    control.reload_units = [&] { ++reloads; };
    auto removed = scheduler_delete_job("daily", std::nullopt, control);
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(reloads, 0);
}

}  // namespace
}  // namespace lanterna
