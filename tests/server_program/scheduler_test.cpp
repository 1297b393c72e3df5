// The workspace's scheduled jobs through the real program: job files written where the scheduler reads them (and
// read back by the app's own reader), runs through a stand-in runner and once through the real orchestrator, runs
// paging, logs; and template sessions against a stand-in engine.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "common/engine.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/env.h"
#include "core/http_client.h"
#include "core/json.h"
#include "engine/engine_launch.h"
#include "paths/paths.h"
#include "scheduler/job_delete.h"
#include "server_program/server_program.h"
#include "support/host_fakes.h"
#include "workspace/state.h"

namespace lanterna::testing {
namespace {

using namespace std::chrono_literals;

// `<runner> job install|run ...`: appends its arguments to $FAKE_RUNNER_DIR/calls; `run` prints 600 numbered lines
// and a record line, waits while $FAKE_RUNNER_DIR/hold exists (20 s at most), and exits with the number in
// $FAKE_RUNNER_DIR/exit (0 without it).
const char* kFakeRunner = R"SH(#!/bin/sh
echo "$*" >> "$FAKE_RUNNER_DIR/calls"
if [ "$2" = "install" ]; then
  echo '{"installed":true,"active":false,"reason":"no user manager here"}'
  exit 0
fi
i=1
while [ $i -le 600 ]; do echo "output line $i"; i=$((i + 1)); done
n=0
while [ -e "$FAKE_RUNNER_DIR/hold" ] && [ $n -lt 200 ]; do sleep 0.1; n=$((n + 1)); done
code=0
[ -e "$FAKE_RUNNER_DIR/exit" ] && code=$(cat "$FAKE_RUNNER_DIR/exit")
echo "runner says goodbye" >&2
echo "{\"runId\":\"r\",\"sessionId\":\"ses_fake\",\"error\":null}"
exit $code
)SH";

// Collects keys in the Json type's iteration order; the checks against kJobKeys depend on that
// order matching the order the server writes members in.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

// The 17 members every job starts with, in order; the tests compare the first 17 keys of a created
// job and of its rewritten file against this list.
const std::vector<std::string> kJobKeys = {
    "scopeId",      "timeoutSeconds", "slug",         "name",      "schedule",  "prompt",    "attachUrl",
    "run",          "source",         "workdir",      "createdAt", "updatedAt", "lastRunAt", "lastRunExitCode",
    "lastRunError", "lastRunSource",  "lastRunStatus"};

// Each test gets a workspace folder and its id, a folder holding the fake runner script, and a
// fake systemctl in root/bin, which env() puts first on PATH.
class SchedulerTest : public ServerProgramTest {
protected:
    void SetUp() override {
        ServerProgramTest::SetUp();
        workspace = root / "project";
        std::filesystem::create_directories(workspace);
        // The same id the server derives for the workspace; job paths, the jobs folder and the
        // mount routes are all built from it.
        id = local_workspace_id(normalize_local_path(workspace.string()));
        runner_dir = root / "runner";
        std::filesystem::create_directories(runner_dir);
        write_program(runner_dir / "runner", kFakeRunner);
        // No case reaches the machine's own user service manager.
        std::filesystem::create_directories(root / "bin");
        write_program(root / "bin" / "systemctl", kFakeSystemctl);
    }

    // Environment for every server: root/bin ahead of PATH, the fake systemctl reported down, its
    // log file, and the fake runner as the scheduler's runner command. Extra entries go after
    // these defaults, and the status test relies on a later entry for the same name winning.
    std::vector<EnvChange> env(std::vector<EnvChange> more = {}) const {
        std::vector<EnvChange> out = {
            {"PATH", (root / "bin").string() + ":" + env_var("PATH").value_or("/usr/bin:/bin")},
            {"FAKE_SYSTEMCTL", std::string("down")},
            {"FAKE_SYSTEMCTL_LOG", (root / "systemctl.log").string()},
            {"FAKE_RUNNER_DIR", runner_dir.string()},
            {"QUILLION_SCHEDULER_RUNNER_COMMAND", (runner_dir / "runner").string()},
        };
        out.insert(out.end(), more.begin(), more.end());
        return token_env(out);
    }
    // Puts the workspace argument in front of any extra arguments, so each server serves the
    // fixture's workspace.
    std::unique_ptr<RunningServer> start_server(std::vector<EnvChange> more = {}, std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--workspace", workspace.string()});
        return start(args, env(std::move(more)));
    }
    std::string path(const std::string& rest) const { return "/workspace/" + id + "/" + rest; }
    // The folder the scheduler reads job files from, under the test home's config folder and keyed
    // by the workspace id.
    std::filesystem::path jobs_dir() const {
        return home / ".config" / "opencode" / "scheduler" / "scopes" / id / "jobs";
    }
    httplib::Result post(httplib::Client& client, const std::string& rest, const Json& body) {
        return client.Post(path(rest).c_str(), bearer(kClientToken), to_compact_json(body), "application/json");
    }
    httplib::Result patch(httplib::Client& client, const std::string& rest, const Json& body) {
        return client.Patch(path(rest).c_str(), bearer(kClientToken), to_compact_json(body), "application/json");
    }
    httplib::Result get(httplib::Client& client, const std::string& rest) {
        return client.Get(path(rest).c_str(), bearer(kClientToken));
    }
    // Waits until the job's newest run has ended; its record.
    Json wait_run_end(httplib::Client& client, const std::string& slug) {
        // Polls the newest run (limit=1) every 50 ms for up to 30 s. An empty run list means the
        // run is not recorded yet, so polling goes on. On timeout it records a failure and returns
        // a null Json, which later checks on it also fail.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        Json last;
        while (std::chrono::steady_clock::now() < deadline) {
            last = body_json(get(client, "scheduler/jobs/" + slug + "/runs?limit=1"));
            if (!last["runs"].empty() && last["runs"][0]["status"] != "running") return last["runs"][0];
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the run did not end: " << to_compact_json(last);
        return Json();
    }
    // A valid job: a weekday-morning schedule, both a prompt and a run block, and a workdir inside
    // the workspace. The slug comes from the name passed in.
    Json good_job(const std::string& name) const {
        return Json{{"name", name},
                    {"schedule", "0 9 * * 1,2,3,4,5"},
                    {"description", "Morning check"},
                    {"prompt", "Check the open tasks."},
                    {"workdir", workspace.string()},
                    {"run", {{"prompt", "Check the open tasks."}, {"title", "Morning"}}}};
    }

    std::filesystem::path workspace, runner_dir;
    std::string id;
};

TEST_F(SchedulerTest, JobsAreCreatedListedChangedAndDeletedAsJobFiles) {
    auto server = start_server();
    ASSERT_TRUE(server);
    auto client = server->client();

    // The slug comes from the name: "Daily Report!" becomes "daily-report" (lower case, the "!"
    // dropped, the space turned into a hyphen).
    auto created = post(client, "scheduler/jobs", good_job("Daily Report!"));
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
    Json job = body_json(created);
    auto keys = keys_of(job);
    // At least 19 keys: the 17 fixed members plus description and timer, which only the create
    // reply carries.
    ASSERT_GE(keys.size(), 19u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 17), kJobKeys);
    EXPECT_EQ(job["slug"], "daily-report");
    EXPECT_EQ(job["scopeId"], id);
    EXPECT_EQ(job["source"], "quillion-server");
    EXPECT_EQ(job["workdir"], workspace.string());
    EXPECT_EQ(job["description"], "Morning check");
    EXPECT_EQ(job["run"]["title"], "Morning");
    EXPECT_TRUE(job["updatedAt"].is_null());
    // This timer object is the fake runner's install output, passed back unchanged.
    EXPECT_EQ(job["timer"], (Json{{"installed", true}, {"active", false}, {"reason", "no user manager here"}}));
    auto file = jobs_dir() / "daily-report.json";
    ASSERT_TRUE(std::filesystem::exists(file));
    // The job file is owner read/write only (0600) once the permission bits are masked.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
    // Creating a job calls the runner's install with the path of the new job file.
    EXPECT_NE(read_text(runner_dir / "calls").find("job install --job-file " + file.string()), std::string::npos);

    // The app's own reader finds it under the workspace's folder, with the same 17 members.
    auto native = scheduler_list_jobs(workspace.string());
    ASSERT_TRUE(native.ok()) << native.error();
    ASSERT_EQ(native->size(), 1u);
    EXPECT_EQ((*native)[0]["slug"], "daily-report");
    EXPECT_EQ((*native)[0]["createdAt"], job["createdAt"]);

    // Refusals: each leaves the job files as they are.
    struct Bad {
        std::string what;
        Json body;
        int status;
        std::string code;
    };
    // Without prompt and run, the job has nothing to do and must be refused.
    Json no_work = good_job("x");
    no_work.erase("prompt");
    no_work.erase("run");
    // Each body breaks one rule. A six-field schedule, minute 61, and a schedule setting both day
    // of month and weekday give invalid_schedule. "daily  report" with two spaces yields the
    // existing slug daily-report, so it gets 409 job_exists.
    const Bad bad[] = {
        {"no name", {{"schedule", "0 9 * * *"}, {"prompt", "p"}}, 400, "invalid_request"},
        {"blank name", {{"name", "  "}, {"schedule", "0 9 * * *"}, {"prompt", "p"}}, 400, "invalid_request"},
        {"no schedule", {{"name", "a"}, {"prompt", "p"}}, 400, "invalid_request"},
        {"six fields", {{"name", "a"}, {"schedule", "0 0 9 * * *"}, {"prompt", "p"}}, 400, "invalid_schedule"},
        {"minute 61", {{"name", "a"}, {"schedule", "61 * * * *"}, {"prompt", "p"}}, 400, "invalid_schedule"},
        {"day and weekday", {{"name", "a"}, {"schedule", "0 9 1 * 1"}, {"prompt", "p"}}, 400, "invalid_schedule"},
        {"nothing to run", no_work, 400, "invalid_request"},
        {"unknown member",
         {{"name", "a"}, {"schedule", "@daily"}, {"prompt", "p"}, {"colour", "red"}},
         400,
         "invalid_request"},
        {"server member",
         {{"name", "a"}, {"schedule", "@daily"}, {"prompt", "p"}, {"slug", "s"}},
         400,
         "invalid_request"},
        {"other folder",
         {{"name", "a"}, {"schedule", "@daily"}, {"prompt", "p"}, {"workdir", root.string()}},
         400,
         "invalid_request"},
        {"timeout 0",
         {{"name", "a"}, {"schedule", "@daily"}, {"prompt", "p"}, {"timeoutSeconds", 0}},
         400,
         "invalid_request"},
        {"run port",
         {{"name", "a"}, {"schedule", "@daily"}, {"run", {{"command", "c"}, {"port", -1}}}},
         400,
         "invalid_request"},
        {"run member",
         {{"name", "a"}, {"schedule", "@daily"}, {"run", {{"command", "c"}, {"cmd", "x"}}}},
         400,
         "invalid_request"},
        {"attach url",
         {{"name", "a"}, {"schedule", "@daily"}, {"prompt", "p"}, {"attachUrl", "ftp://x"}},
         400,
         "invalid_request"},
        {"same slug", good_job("daily  report"), 409, "job_exists"},
    };
    // Every refusal must carry the expected status and code plus a non-empty message.
    for (const auto& c : bad) {
        auto answer = post(client, "scheduler/jobs", c.body);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what << ": " << answer->body;
        EXPECT_EQ(body_json(answer)["code"], c.code) << c.what;
        EXPECT_FALSE(body_json(answer)["message"].get<std::string>().empty()) << c.what;
    }
    // A JSON array instead of an object is refused too.
    auto not_json = client.Post(path("scheduler/jobs").c_str(), bearer(kClientToken), "[1]", "application/json");
    EXPECT_EQ(not_json->status, 400);
    // Exactly one entry in the jobs folder: none of the refusals wrote a file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(jobs_dir()), {}), 1);

    auto listed = body_json(get(client, "scheduler/jobs"));
    ASSERT_EQ(listed["items"].size(), 1u);
    // List items drop timer, leaving the 17 members plus description.
    EXPECT_EQ(keys_of(listed["items"][0]).size(), 18u) << "17 members and the description";

    // A member the server does not know, added by another program, stays through a change.
    Json on_disk = parse_json(read_text(file)).value();
    on_disk["externalNote"] = {{"kept", true}};
    write_text(file, to_pretty_json(on_disk));
    // Only the create call has installed the timer so far.
    std::size_t installs_before = 1;
    // A null inside run removes that run member; the other members change or stay.
    auto changed = patch(client, "scheduler/jobs/daily-report",
                         {{"prompt", "Check again."},
                          {"run", {{"title", "Morning 2"}, {"prompt", nullptr}}},
                          {"workdir", workspace.string()}});
    ASSERT_EQ(changed->status, 200) << changed->body;
    Json after = body_json(changed);
    EXPECT_EQ(after["prompt"], "Check again.");
    EXPECT_EQ(after["run"]["title"], "Morning 2");
    EXPECT_TRUE(after["run"]["prompt"].is_null()) << "null removes a run member";
    EXPECT_TRUE(after["updatedAt"].is_string());
    // No timer in the reply means the schedule did not change and nothing was reinstalled.
    EXPECT_FALSE(after.contains("timer")) << "the schedule did not change";
    Json reread = parse_json(read_text(file)).value();
    EXPECT_EQ(reread["externalNote"], (Json{{"kept", true}}));
    EXPECT_EQ(reread["name"], "Daily Report!");
    EXPECT_EQ(reread["createdAt"], job["createdAt"]);
    auto reread_keys = keys_of(reread);
    EXPECT_EQ(std::vector<std::string>(reread_keys.begin(), reread_keys.begin() + 17), kJobKeys)
        << "members keep their places";

    // Changing the schedule reinstalls the timer, so the calls file gains exactly one more install
    // line.
    auto rescheduled = patch(client, "scheduler/jobs/daily-report", {{"schedule", "*/15 * * * *"}});
    ASSERT_EQ(rescheduled->status, 200) << rescheduled->body;
    EXPECT_EQ(body_json(rescheduled)["timer"]["installed"], true);
    std::string calls = read_text(runner_dir / "calls");
    std::size_t installs = 0;
    // Counts every "job install" in the calls file, moving one character past each match.
    for (auto at = calls.find("job install"); at != std::string::npos; at = calls.find("job install", at + 1))
        ++installs;
    EXPECT_EQ(installs, installs_before + 1);

    // Bad cron text is a schedule error; createdAt belongs to the server; nulling both prompt and
    // run would leave nothing to run.
    const Bad bad_patches[] = {
        {"bad cron", {{"schedule", "every day"}}, 400, "invalid_schedule"},
        {"created", {{"createdAt", "x"}}, 400, "invalid_request"},
        {"empties the work", {{"prompt", nullptr}, {"run", nullptr}}, 400, "invalid_request"},
    };
    for (const auto& c : bad_patches) {
        auto answer = patch(client, "scheduler/jobs/daily-report", c.body);
        EXPECT_EQ(answer->status, c.status) << c.what << ": " << answer->body;
        EXPECT_EQ(body_json(answer)["code"], c.code) << c.what;
    }
    // The schedule on disk is still the one set by the successful reschedule.
    EXPECT_EQ(parse_json(read_text(file)).value()["schedule"], "*/15 * * * *") << "refused changes wrote nothing";

    // Unknown jobs, and a near name that must not stand for another job.
    for (const char* missing : {"nope", "report", "daily"}) {
        auto answer = patch(client, std::string("scheduler/jobs/") + missing, {{"prompt", "p"}});
        EXPECT_EQ(answer->status, 404) << missing;
        EXPECT_EQ(body_json(answer)["code"], "job_not_found");
        EXPECT_EQ(client.Delete(path(std::string("scheduler/jobs/") + missing).c_str(), bearer(kClientToken))->status,
                  404);
    }
    // The job found by its name as well as by its slug.
    auto by_name = patch(client, "scheduler/jobs/daily%20report%21", {{"description", "by name"}});
    EXPECT_EQ(by_name->status, 200) << by_name->body;

    // Delete returns the removed job, removes its file, empties the list, and a second delete gets
    // 404.
    auto removed = client.Delete(path("scheduler/jobs/daily-report").c_str(), bearer(kClientToken));
    ASSERT_EQ(removed->status, 200) << removed->body;
    EXPECT_EQ(body_json(removed)["slug"], "daily-report");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(body_json(get(client, "scheduler/jobs"))["items"], Json::array());
    EXPECT_EQ(client.Delete(path("scheduler/jobs/daily-report").c_str(), bearer(kClientToken))->status, 404);
}

TEST_F(SchedulerTest, RunsAreRecordedPagedAndLogged) {
    auto server = start_server();
    ASSERT_TRUE(server);
    auto client = server->client();
    ASSERT_EQ(post(client, "scheduler/jobs", good_job("nightly"))->status, 201);

    // Exit status to run status, oldest first.
    const std::pair<int, std::string> outcomes[] = {{0, "success"}, {1, "failed"}, {3, "error"}, {124, "timeout"}};
    std::vector<std::string> run_ids;
    for (const auto& [code, status] : outcomes) {
        // The fake runner reads its exit code from this file.
        write_text(runner_dir / "exit", std::to_string(code));
        auto started = post(client, "scheduler/jobs/nightly/run", Json::object());
        ASSERT_EQ(started->status, 202) << started->body;
        Json answer = body_json(started);
        EXPECT_EQ(answer["status"], "running");
        // Ids are kept oldest first, so in the newest-first pages below index 3 is the last run.
        run_ids.push_back(answer["runId"]);
        Json run = wait_run_end(client, "nightly");
        EXPECT_EQ(run["runId"], answer["runId"]);
        EXPECT_EQ(run["status"], status) << code;
        EXPECT_EQ(run["exitCode"], code);
        EXPECT_EQ(run["source"], "manual");
        EXPECT_EQ(run["sessionId"], "ses_fake");
        EXPECT_TRUE(run["finishedAt"].is_string());
        // A failing run's error is the runner's last stderr line; a successful run has none.
        if (code == 0)
            EXPECT_TRUE(run["error"].is_null());
        else
            EXPECT_EQ(run["error"], "runner says goodbye") << "the runner's last words";
    }
    std::string calls = read_text(runner_dir / "calls");
    // A manual start calls the runner's run with the job file and the manual source.
    EXPECT_NE(calls.find("job run --job-file " + (jobs_dir() / "nightly.json").string() + " --source manual"),
              std::string::npos);

    struct Page {
        std::string query;
        std::int64_t limit, offset;
        std::vector<int> runs;  // indexes into run_ids
        bool more;
        Json next;
    };
    // Default limit is 50. A limit of 0 becomes 1. Fractions are cut down (2.9 to 2, 2.5 to 2). A
    // limit of 10000 is capped at 100 and offset -4 raised to 0. An offset past the 4 runs gives
    // an empty page. When more remain, nextOffset is offset plus limit: 0+1=1, 1+2=3.
    const Page pages[] = {
        {"", 50, 0, {3, 2, 1, 0}, false, nullptr},
        {"?limit=0", 1, 0, {3}, true, 1},
        {"?limit=2&offset=1", 2, 1, {2, 1}, true, 3},
        {"?limit=2.9&offset=2.5", 2, 2, {1, 0}, false, nullptr},
        {"?limit=10000&offset=-4", 100, 0, {3, 2, 1, 0}, false, nullptr},
        {"?offset=9", 50, 9, {}, false, nullptr},
    };
    for (const auto& p : pages) {
        auto answer = get(client, "scheduler/jobs/nightly/runs" + p.query);
        ASSERT_EQ(answer->status, 200) << p.query << ": " << answer->body;
        Json page = body_json(answer);
        // Page members come in this fixed order.
        EXPECT_EQ(keys_of(page),
                  (std::vector<std::string>{"runs", "total", "offset", "limit", "hasMore", "nextOffset"}));
        EXPECT_EQ(page["total"], 4) << p.query;
        EXPECT_EQ(page["limit"], p.limit) << p.query;
        EXPECT_EQ(page["offset"], p.offset) << p.query;
        EXPECT_EQ(page["hasMore"], p.more) << p.query;
        EXPECT_EQ(page["nextOffset"], p.next) << p.query;
        std::vector<std::string> ids;
        for (const auto& run : page["runs"]) ids.push_back(run["runId"]);
        std::vector<std::string> want;
        for (int i : p.runs) want.push_back(run_ids[static_cast<std::size_t>(i)]);
        EXPECT_EQ(ids, want) << p.query;
    }
    // A limit that is not a number is refused with 400.
    EXPECT_EQ(get(client, "scheduler/jobs/nightly/runs?limit=many")->status, 400);

    // Logs: the job's runs one after another, each opened by its header line.
    struct Lines {
        std::string query;
        std::size_t count;
    };
    // Each fake run writes 600 lines, so the four runs exceed every cap. The default is 200 lines,
    // 10000 is capped at 500, 0 becomes 1, and 7.8 is cut down to 7.
    for (const auto& l : {Lines{"", 200}, Lines{"?lines=10000", 500}, Lines{"?lines=0", 1}, Lines{"?lines=7.8", 7}}) {
        auto answer = get(client, "scheduler/jobs/nightly/logs" + l.query);
        ASSERT_EQ(answer->status, 200) << answer->body;
        Json log = body_json(answer);
        EXPECT_EQ(log["job"], "nightly");
        EXPECT_EQ(log["lines"].size(), l.count) << l.query;
        EXPECT_TRUE(log["path"].is_string());
    }
    Json last = body_json(get(client, "scheduler/jobs/nightly/logs?lines=1"));
    // The log ends with the last run's finish line.
    EXPECT_EQ(last["lines"][0].get<std::string>().rfind("=== finished ", 0), 0u) << to_compact_json(last);
    std::string whole = read_text(last["path"].get<std::string>());
    for (const auto& run_id : run_ids)
        EXPECT_NE(whole.find("=== Quillion automation run " + run_id + " started "), std::string::npos);
    EXPECT_EQ(get(client, "scheduler/jobs/nightly/logs?lines=x")->status, 400);

    // One run at a time: a second start while the first goes on is refused, and the list shows it running.
    write_text(runner_dir / "hold", "");
    write_text(runner_dir / "exit", "0");
    ASSERT_EQ(post(client, "scheduler/jobs/nightly/run", Json::object())->status, 202);
    // A second start while the first is still running gets 409 job_running.
    auto again = post(client, "scheduler/jobs/nightly/run", Json::object());
    EXPECT_EQ(again->status, 409) << again->body;
    EXPECT_EQ(body_json(again)["code"], "job_running");
    EXPECT_EQ(body_json(get(client, "scheduler/jobs"))["items"][0]["lastRunStatus"], "running");
    Json status = body_json(get(client, "scheduler/status"));
    EXPECT_EQ(status["running"], 1);
    // Removing the hold file lets the runner finish, and the job accepts a new start again.
    std::filesystem::remove(runner_dir / "hold");
    EXPECT_EQ(wait_run_end(client, "nightly")["status"], "success");
    EXPECT_EQ(post(client, "scheduler/jobs/nightly/run", Json::object())->status, 202) << "free again";
    wait_run_end(client, "nightly");

    // An unknown slug gets 404 on run, runs and logs alike.
    EXPECT_EQ(post(client, "scheduler/jobs/nope/run", Json::object())->status, 404);
    EXPECT_EQ(get(client, "scheduler/jobs/nope/runs")->status, 404);
    EXPECT_EQ(get(client, "scheduler/jobs/nope/logs")->status, 404);
}

// A run whose server stopped while it went on is not left "running" for good, and does not block the next run.
TEST_F(SchedulerTest, ARunOutlivingItsServerIsSettledByTheNext) {
    auto server = start_server();
    ASSERT_TRUE(server);
    {
        auto client = server->client();
        ASSERT_EQ(post(client, "scheduler/jobs", good_job("long one"))->status, 201);
        write_text(runner_dir / "hold", "");
        ASSERT_EQ(post(client, "scheduler/jobs/long-one/run", Json::object())->status, 202);
    }
    // The server stops cleanly while the held runner is still running.
    EXPECT_EQ(server->stop(), 0);
    auto next = start_server();
    ASSERT_TRUE(next);
    auto client = next->client();
    // Still going (its runner lives): it counts, also under the workspace's mount.
    auto mounted = client.Post(("/w/" + id + "/scheduler/jobs/long-one/run").c_str(), bearer(kClientToken), "{}",
                               "application/json");
    EXPECT_EQ(mounted->status, 409) << mounted->body;
    // Once the runner ends, the new server settles the run as an error saying the server stopped,
    // not with the runner's own outcome.
    std::filesystem::remove(runner_dir / "hold");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    Json run;
    while (std::chrono::steady_clock::now() < deadline) {
        run = body_json(get(client, "scheduler/jobs/long-one/runs"))["runs"][0];
        if (run["status"] != "running") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(run["status"], "error") << to_compact_json(run);
    EXPECT_NE(run["error"].get<std::string>().find("server stopped"), std::string::npos);
    EXPECT_TRUE(run["finishedAt"].is_string());
    // The settled run no longer blocks, and a fresh run succeeds.
    EXPECT_EQ(post(client, "scheduler/jobs/long-one/run", Json::object())->status, 202);
    EXPECT_EQ(wait_run_end(client, "long-one")["status"], "success");
}

// Runs the job's timer made (the runner's records beside the job) join the history once each.
TEST_F(SchedulerTest, TimerRunsJoinTheHistory) {
    auto server = start_server();
    ASSERT_TRUE(server);
    auto client = server->client();
    ASSERT_EQ(post(client, "scheduler/jobs", good_job("timed"))->status, 201);
    // The runner's log for one timer run: the result is the text between the reply marker and the
    // engine output marker, so resultContent should be the two reply lines.
    write_text(root / "r2.log",
               "job timed started\n--- reply ---\nthe answer\nsecond line\n--- engine output ---\nlistening\n"
               "finished 2026-12-13T10:00:01.000Z status=success exit=0\n");
    // Four records: a failed timer run whose log no longer exists, a manual record, a line that is
    // not JSON, and a successful timer run pointing at the log above.
    std::string lines =
        R"({"runId":"t-1","slug":"timed","source":"schedule","startedAt":"2026-12-13T09:00:00.000Z",)"
        R"("finishedAt":"2026-12-13T09:00:05.250Z","durationMs":5250,"status":"failed","exitCode":1,)"
        R"("error":"the engine reported an error: x","sessionId":"ses_1","log":"/gone/1.log"})"
        "\n"
        R"({"runId":"m-1","slug":"timed","source":"manual","startedAt":"2026-12-13T09:30:00.000Z",)"
        R"("status":"success","exitCode":0})"
        "\nnot json\n"
        R"({"runId":"t-2","slug":"timed","source":"schedule","startedAt":"2026-12-13T10:00:00.000Z",)"
        R"("finishedAt":"2026-12-13T10:00:01.000Z","status":"success","exitCode":0,"error":null,"log":")" +
        (root / "r2.log").string() + "\"}\n";
    // The runs file sits beside the jobs folder, under the scope, named after the slug.
    write_text(jobs_dir().parent_path() / "runs" / "timed.jsonl", lines);
    // Reading twice checks that timer records are not added again on each read.
    for (int pass = 0; pass < 2; ++pass) {
        Json page = body_json(get(client, "scheduler/jobs/timed/runs"));
        // Only the two timer records count: the manual one is ignored and the bad line skipped.
        EXPECT_EQ(page["total"], 2) << "manual records are the server's own; each record once: " << pass;
        ASSERT_EQ(page["runs"].size(), 2u);
        EXPECT_EQ(page["runs"][0]["runId"], "t-2");
        EXPECT_EQ(page["runs"][0]["resultContent"], "the answer\nsecond line") << "the reply in the runner's log";
        Json older = page["runs"][1];
        EXPECT_EQ(older["source"], "schedule");
        EXPECT_EQ(older["status"], "failed");
        EXPECT_EQ(older["exitCode"], 1);
        EXPECT_EQ(older["startedAt"], "2026-12-13T09:00:00.000Z");
        EXPECT_EQ(older["finishedAt"], "2026-12-13T09:00:05.250Z");
        EXPECT_EQ(older["durationMs"], 5250);
        EXPECT_EQ(older["error"], "the engine reported an error: x");
        EXPECT_EQ(older["sessionId"], "ses_1");
        EXPECT_TRUE(older["resultContent"].is_null()) << "its log is gone";
    }
    // The status's last run is the newest timer record.
    EXPECT_EQ(body_json(get(client, "scheduler/status"))["lastRun"]["runId"], "t-2");
}

TEST_F(SchedulerTest, StatusTellsWhatTheSettingsScreenNeeds) {
    struct Case {
        std::string what;
        std::vector<EnvChange> env;
        bool ready;
        std::string state, backend;
    };
    // A user manager that is down still leaves the scheduler ready without timers. One that is up
    // gives ready with the systemctl backend. A missing runner makes it not ready.
    const Case cases[] = {
        {"no user manager", {}, true, "timers_unavailable", "none"},
        {"user manager", {{"FAKE_SYSTEMCTL", std::string("up")}}, true, "ready", "systemd"},
        {"runner missing",
         {{"QUILLION_SCHEDULER_RUNNER_COMMAND", (root / "missing" / "runner").string()}},
         false,
         "runner_missing",
         "none"},
    };
    for (const auto& c : cases) {
        // Each case starts its own server with its own environment.
        auto server = start_server(c.env);
        ASSERT_TRUE(server) << c.what;
        auto client = server->client();
        auto answer = get(client, "scheduler/status");
        ASSERT_EQ(answer->status, 200) << c.what << ": " << answer->body;
        Json status = body_json(answer);
        EXPECT_EQ(status["ready"], c.ready) << c.what;
        EXPECT_EQ(status["state"], c.state) << c.what;
        EXPECT_EQ(status["timer"]["backend"], c.backend) << c.what;
        EXPECT_EQ(status["scopeId"], id);
        EXPECT_EQ(status["jobsDir"], jobs_dir().string());
        EXPECT_EQ(status["jobs"], 0);
        EXPECT_TRUE(status["lastRun"].is_null());
        // Ready cases stop here; only the not-ready case goes on to try a run.
        if (c.ready) continue;
        // Without a runner the job is still created.
        ASSERT_EQ(post(client, "scheduler/jobs", good_job("cannot run"))->status, 201) << "kept without a runner";
        auto run = post(client, "scheduler/jobs/cannot-run/run", Json::object());
        // Starting it gets 503 runner_unavailable, and the failed start is still recorded as an
        // error run.
        EXPECT_EQ(run->status, 503) << run->body;
        EXPECT_EQ(body_json(run)["code"], "runner_unavailable");
        Json after = body_json(get(client, "scheduler/status"));
        EXPECT_EQ(after["jobs"], 1);
        EXPECT_EQ(after["lastRun"]["status"], "error") << "the failed start is in the history";
    }
}

// The real orchestrator runs the job once against a stand-in engine of its own and writes the outcome back.
TEST_F(SchedulerTest, TheOrchestratorRunsAJobOnce) {
    // The real orchestrator is expected next to the server program; the test is skipped if it has
    // not been built.
    auto orchestrator = program().parent_path() / "quillion-orchestrator";
    if (!std::filesystem::exists(orchestrator)) GTEST_SKIP() << "build quillion-orchestrator first";
    // The engine program goes into root/bin, which env() puts first on PATH, and its path is also
    // passed to the scheduler through the environment.
    auto engine = write_program(root / "bin" / "opencode", kFakeEngine);
    auto server = start_server({{"QUILLION_SCHEDULER_RUNNER_COMMAND", orchestrator.string()},
                                {"QUILLION_SCHEDULER_OPENCODE_PATH", engine.string()},
                                {"FAKE_ENGINE_MODE", std::string("ok")},
                                {"QUILLION_SCHEDULER_DATA_DIR", (root / "sched").string()}});
    ASSERT_TRUE(server);
    auto client = server->client();
    auto created = post(client, "scheduler/jobs", good_job("real run"));
    ASSERT_EQ(created->status, 201) << created->body;
    EXPECT_EQ(body_json(created)["timer"]["installed"], true) << created->body;
    // The timer is installed but not active because the fake systemctl reports the user manager
    // down.
    EXPECT_EQ(body_json(created)["timer"]["active"], false) << "the stand-in user manager is down";

    auto units = root / "xdg-config" / "systemd" / "user";
    // The timer unit's file name is built from the scope id and the slug.
    auto timer = units / ("com.opencode.job." + id + ".real-run.timer");
    EXPECT_TRUE(std::filesystem::exists(timer)) << "the job's timer, named after its scope and slug";

    ASSERT_EQ(post(client, "scheduler/jobs/real-run/run", Json::object())->status, 202);
    Json run = wait_run_end(client, "real-run");
    EXPECT_EQ(run["status"], "success") << to_compact_json(run);
    EXPECT_EQ(run["exitCode"], 0);
    EXPECT_TRUE(run["sessionId"].is_string());
    // The result content is the reply the engine program gave.
    EXPECT_EQ(run["resultContent"], "done: ok") << "the engine's reply";
    Json job = body_json(get(client, "scheduler/jobs"))["items"][0];
    EXPECT_EQ(job["lastRunStatus"], "success");
    EXPECT_EQ(job["lastRunSource"], "manual");
    // The orchestrator's log under the scheduler data folder holds the reply section.
    EXPECT_NE(read_text(root / "sched" / "scheduler-logs" / id / "real-run.log").find("--- reply ---\ndone: ok\n"),
              std::string::npos);
    // What the runs wrote quotes the agent: owner-only files in owner-only folders, this server's and the runner's.
    auto mode_of = [](const std::filesystem::path& p) {
        return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
    };
    auto scope = jobs_dir().parent_path();
    std::vector<std::filesystem::path> runner_logs;
    // One run, so exactly one runner log file.
    for (const auto& entry : std::filesystem::directory_iterator(scope / "logs" / "real-run"))
        runner_logs.push_back(entry.path());
    ASSERT_EQ(runner_logs.size(), 1u);
    // Every file the run wrote is 0600 and sits in a 0700 folder.
    for (const auto& file :
         {root / "sched" / "scheduler-logs" / id / "real-run.log", scope / "runs" / "real-run.jsonl", runner_logs[0]}) {
        EXPECT_EQ(mode_of(file), std::filesystem::perms(0600)) << file;
        EXPECT_EQ(mode_of(file.parent_path()), std::filesystem::perms(0700)) << file.parent_path();
    }
    EXPECT_EQ(mode_of(scope / "logs"), std::filesystem::perms(0700));

    // Deleting the job removes its unit files and disables the timer, which the fake systemctl
    // writes to its log.
    auto removed = client.Delete(path("scheduler/jobs/real-run").c_str(), bearer(kClientToken));
    EXPECT_EQ(removed->status, 200);
    // Any file left in the units folder fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(units))
        ADD_FAILURE() << "unit left behind: " << entry.path();
    EXPECT_NE(read_text(root / "systemctl.log").find("disable --now com.opencode.job." + id + ".real-run.timer"),
              std::string::npos);
}

// An engine stand-in for template sessions and job runs: sessions it made answer GET, messages are recorded.
class SessionEngine {
public:
    // Registers the routes, binds to a free local port, serves on its own thread, and waits until
    // the server runs so url() works at once.
    SessionEngine() {
        // Records the Authorization header, gives ids ses_1, ses_2 and so on from a counter,
        // stores the directory query value per id, and records the body's title ("" when absent).
        server_.Post("/session", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            authorizations_.push_back(req.get_header_value("Authorization"));
            std::string id = "ses_" + std::to_string(++made_);
            sessions_[id] = req.get_param_value("directory");
            titles_.push_back(parse_json(req.body).value().value("title", ""));
            res.set_content(to_compact_json(Json{{"id", id}}), "application/json");
        });
        // Known sessions answer 200; forgotten or never-made ones answer 404.
        server_.Get(R"(/session/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.status = sessions_.count(req.matches[1]) ? 200 : 404;
            res.set_content("{}", "application/json");
        });
        // Records each message with its session id and replies with a fixed text part "done".
        server_.Post(R"(/session/([^/]+)/message)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            messages_.push_back({req.matches[1], parse_json(req.body).value()});
            authorizations_.push_back(req.get_header_value("Authorization"));
            res.set_content(R"({"info":{"id":"m1"},"parts":[{"type":"text","text":"done"}]})", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(5ms);
    }
    // Stops the server before joining, because the listening thread only returns after stop.
    ~SessionEngine() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Counts every session ever made, forgotten ones included.
    int made() {
        std::lock_guard lock(mutex_);
        return made_;
    }
    // Drops a session so the engine no longer knows it, as if it were lost.
    void forget(const std::string& id) {
        std::lock_guard lock(mutex_);
        sessions_.erase(id);
    }
    // Returns a copy under the lock, so the test reads a consistent snapshot while the server
    // thread may still write.
    std::map<std::string, std::string> sessions() {
        std::lock_guard lock(mutex_);
        return sessions_;
    }
    std::vector<std::pair<std::string, Json>> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<std::string> titles() {
        std::lock_guard lock(mutex_);
        return titles_;
    }
    // The Authorization header of every session and message request, in order.
    std::vector<std::string> authorizations() {
        std::lock_guard lock(mutex_);
        return authorizations_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards made_ and every container below it, which the server thread writes and the test
    // reads.
    std::mutex mutex_;
    int made_ = 0;
    std::map<std::string, std::string> sessions_;
    std::vector<std::string> titles_;
    std::vector<std::pair<std::string, Json>> messages_;
    std::vector<std::string> authorizations_;
};

// Where a job's engine is, and what it is told: the owner or the host choose the attach URL; the engine's
// credentials go to this server's own engine only, never to another address a job names.
TEST_F(SchedulerTest, OnlyTheServersOwnEngineGetsItsCredentials) {
    auto orchestrator = program().parent_path() / "quillion-orchestrator";
    if (!std::filesystem::exists(orchestrator)) GTEST_SKIP() << "build quillion-orchestrator first";
    // own is the engine the server is configured with; elsewhere is another address a job may
    // name.
    SessionEngine own, elsewhere;
    auto server = start_server({{"QUILLION_SCHEDULER_RUNNER_COMMAND", orchestrator.string()},
                                {"QUILLION_SCHEDULER_DATA_DIR", (root / "sched").string()},
                                {"QUILLION_OPENCODE_USERNAME", std::string("engine-user")},
                                {"QUILLION_OPENCODE_PASSWORD", std::string("engine-pass")}},
                               {"--opencode-base-url", own.url()});
    ASSERT_TRUE(server);
    auto client = server->client();
    // The host token mints a collaborator token, used as guest below.
    auto made = client.Post("/tokens", host_header(kHostToken), R"({"scope":"collaborator"})", "application/json");
    auto guest = bearer(body_json(made)["token"].get<std::string>());

    // The foreign address is set once on the job and once inside its run block; both are tested.
    Json aimed = good_job("aimed");
    aimed["attachUrl"] = elsewhere.url();
    Json aimed_run = good_job("aimed run");
    aimed_run["run"]["attachUrl"] = elsewhere.url();
    // A collaborator may not point a job at a foreign address in either place.
    for (const auto& body : {aimed, aimed_run}) {
        auto refused = client.Post(path("scheduler/jobs").c_str(), guest, to_compact_json(body), "application/json");
        EXPECT_EQ(refused->status, 403) << refused->body;
        EXPECT_EQ(body_json(refused)["code"], "forbidden");
    }
    ASSERT_EQ(post(client, "scheduler/jobs", aimed)->status, 201) << "the owner may";
    auto renamed =
        client.Patch(path("scheduler/jobs/aimed").c_str(), guest,
                     to_compact_json(Json{{"attachUrl", elsewhere.url()}, {"description", "x"}}), "application/json");
    // A collaborator's patch may send back the address already stored on the job, because nothing
    // changes.
    EXPECT_EQ(renamed->status, 200) << "a collaborator's form may send the stored address back: " << renamed->body;
    // Changing the address is refused for a collaborator, even to a path on the server's own
    // engine.
    auto moved = client.Patch(path("scheduler/jobs/aimed").c_str(), guest,
                              to_compact_json(Json{{"attachUrl", own.url() + "/x"}}), "application/json");
    EXPECT_EQ(moved->status, 403) << moved->body;

    struct Case {
        const char* slug;
        std::string attach;
        SessionEngine* engine;
        bool credentials;
    };
    // aimed already exists and runs against the foreign engine. own, with a trailing slash, still
    // counts as the server's engine and gets the credentials.
    const Case cases[] = {
        {"aimed", elsewhere.url(), &elsewhere, false},
        {"own", own.url() + "/", &own, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slug);
        Json job = good_job(c.slug);
        job["attachUrl"] = c.attach;
        // The aimed job was already created by the owner above; only own is created here.
        if (std::string(c.slug) != "aimed") {
            ASSERT_EQ(post(client, "scheduler/jobs", job)->status, 201);
        }
        ASSERT_EQ(post(client, "scheduler/jobs/" + std::string(c.slug) + "/run", Json::object())->status, 202);
        Json run = wait_run_end(client, c.slug);
        EXPECT_EQ(run["status"], "success") << to_compact_json(run);
        auto seen = c.engine->authorizations();
        ASSERT_FALSE(seen.empty());
        // Every session and message request gets basic credentials on the server's own engine and
        // no Authorization header at all elsewhere.
        for (const auto& value : seen)
            EXPECT_EQ(value, c.credentials ? basic_auth_value("engine-user", "engine-pass") : std::string()) << value;
    }
}

TEST_F(SchedulerTest, TemplateSessionsAreMadeOnceAndRemembered) {
    SessionEngine engine;
    auto config = workspace / ".opencode" / "quillion.json";
    // Four entries: the first has two messages, the second an explicit id and openOnFirstLoad, the
    // third is empty, and the fourth has only a prompt. Entries without an id get
    // template-session-N by 1-based position, counting the empty entry, so the fourth is
    // template-session-4.
    Json templates = {
        {"version", 1},
        {"ownSetting", "kept"},
        {"blueprint",
         {{"sessions",
           {{{"title", "Intro"}, {"messages", {{{"role", "user"}, {"text", "hi"}}, {{"text", "hello there"}}}}},
            {{"id", "second"}, {"title", "Two"}, {"openOnFirstLoad", true}},
            Json::object(),
            {{"prompt", "Plan the week."}}}},
          {"emptyState", {{"title", "Welcome"}}}}},
    };
    write_text(config, to_pretty_json(templates));
    auto server = start_server({}, {"--opencode-base-url", engine.url()});
    ASSERT_TRUE(server);
    auto client = server->client();

    auto first = post(client, "blueprint/sessions/materialize", Json::object());
    ASSERT_EQ(first->status, 200) << first->body;
    Json answer = body_json(first);
    // The empty entry makes nothing, so three sessions are created.
    ASSERT_EQ(answer["created"].size(), 3u) << first->body;
    EXPECT_EQ(answer["existing"], Json::array());
    EXPECT_EQ(answer["created"][0]["templateId"], "template-session-1");
    EXPECT_EQ(answer["created"][1]["templateId"], "second");
    EXPECT_EQ(answer["created"][2]["templateId"], "template-session-4") << "positions count the dropped entry";
    EXPECT_EQ(answer["openSessionId"], answer["created"][1]["sessionId"]) << "the template opened on first load";
    // Every session is made in the workspace's folder.
    for (const auto& [session, directory] : engine.sessions()) EXPECT_EQ(directory, workspace.string());
    // The prompt-only template has no title, so its title is the empty string.
    EXPECT_EQ(engine.titles(), (std::vector<std::string>{"Intro", "Two", ""}));
    auto messages = engine.messages();
    // Three messages: two from the first template and the fourth's prompt. The first is sent
    // without asking for a reply. The second has no role, and its part is sent marked synthetic.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].second["noReply"], true);
    EXPECT_EQ(messages[0].second["parts"][0]["text"], "hi");
    EXPECT_FALSE(messages[0].second["parts"][0].contains("synthetic"));
    EXPECT_EQ(messages[1].second["parts"][0]["synthetic"], true) << "an assistant's line";
    EXPECT_EQ(messages[2].second["parts"][0]["text"], "Plan the week.");

    // The config file is rewritten keeping its other settings, with a materialized block that
    // records when this happened and which session each template got.
    Json stored = parse_json(read_text(config)).value();
    EXPECT_EQ(stored["ownSetting"], "kept");
    EXPECT_EQ(stored["blueprint"]["emptyState"], templates["blueprint"]["emptyState"]);
    EXPECT_TRUE(stored["blueprint"]["materialized"]["sessions"]["hydratedAt"].is_number());
    ASSERT_EQ(stored["blueprint"]["materialized"]["sessions"]["items"].size(), 3u);
    EXPECT_EQ(stored["blueprint"]["materialized"]["sessions"]["items"][1],
              (Json{{"sessionId", answer["created"][1]["sessionId"]}, {"templateId", "second"}}));

    // Again: nothing new. A session the engine no longer knows is made afresh.
    auto second = body_json(post(client, "blueprint/sessions/materialize", Json::object()));
    EXPECT_EQ(second["created"], Json::array());
    EXPECT_EQ(second["existing"].size(), 3u);
    EXPECT_EQ(engine.made(), 3);
    // After the engine forgets one session, only that template is made again and the counter
    // reaches 4.
    engine.forget(answer["created"][0]["sessionId"]);
    auto third = body_json(post(client, "blueprint/sessions/materialize", Json::object()));
    ASSERT_EQ(third["created"].size(), 1u);
    EXPECT_EQ(third["created"][0]["templateId"], "template-session-1");
    EXPECT_EQ(third["existing"].size(), 2u);
    EXPECT_EQ(engine.made(), 4);

    // A file that does not parse is reported and left alone.
    write_text(config, "{ not json");
    auto broken = post(client, "blueprint/sessions/materialize", Json::object());
    EXPECT_EQ(broken->status, 422) << broken->body;
    EXPECT_EQ(body_json(broken)["code"], "invalid_config");
    EXPECT_EQ(read_text(config), "{ not json");
}

TEST_F(SchedulerTest, TemplateSessionsNeedAnEngine) {
    auto server = start_server();
    ASSERT_TRUE(server);
    auto client = server->client();
    // With no engine address configured, materializing gets 503 engine_unavailable.
    auto answer = post(client, "blueprint/sessions/materialize", Json::object());
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(body_json(answer)["code"], "engine_unavailable");
    // Without templates there is nothing to make, and no file is created.
    SessionEngine engine;
    auto with_engine = start_server({}, {"--opencode-base-url", engine.url()});
    ASSERT_TRUE(with_engine);
    auto other = with_engine->client();
    // With an engine but no config file, the reply is empty, no file is written, and no session is
    // made.
    auto empty = post(other, "blueprint/sessions/materialize", Json::object());
    ASSERT_EQ(empty->status, 200) << empty->body;
    EXPECT_EQ(body_json(empty),
              (Json{{"created", Json::array()}, {"existing", Json::array()}, {"openSessionId", nullptr}}));
    EXPECT_FALSE(std::filesystem::exists(workspace / ".opencode" / "quillion.json"));
    EXPECT_EQ(engine.made(), 0);
}

// With the real engine: the template's lines are in the session, and no turn ran.
TEST_F(SchedulerTest, TemplateSessionsOnTheRealEngine) {
    std::string engine_bin;
    // Skips the test unless a real engine binary is available.
    LANTERNA_REQUIRE_TEST_ENGINE(engine_bin);
    auto port = free_port();
    ASSERT_TRUE(port.ok()) << port.error();
    EngineServe launch;
    launch.program = engine_bin;
    launch.port = *port;
    launch.workdir = workspace.string();
    launch.username = "opencode";
    launch.password = random_hex(64);
    auto spawned = spawn_process(engine_serve_options(launch));
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    // Kills the engine on every exit from the test, including a failed ASSERT.
    struct Stop {
        SpawnedProcess& p;
        ~Stop() { (void)p.child.kill(); }
    } stop{*spawned};
    sidecar::EngineEndpoint endpoint{"http://127.0.0.1:" + std::to_string(*port), launch.username, launch.password};
    ASSERT_TRUE(sidecar::wait_engine_healthy(endpoint, 120s).ok());

    // One template with an id and two lines, the second with no role.
    write_text(workspace / ".opencode" / "quillion.json",
               to_pretty_json(
                   {{"version", 1},
                    {"blueprint",
                     {{"sessions",
                       {{{"id", "intro"},
                         {"title", "Intro"},
                         {"messages", {{{"role", "user"}, {"text", "first line"}}, {{"text", "second line"}}}}}}}}}}));
    auto server = start_server(
        {{"QUILLION_OPENCODE_USERNAME", *launch.username}, {"QUILLION_OPENCODE_PASSWORD", *launch.password}},
        {"--opencode-base-url", endpoint.base_url});
    ASSERT_TRUE(server);
    auto client = server->client();
    // Allows 60 s to read the reply, because the real engine does the session work.
    client.set_read_timeout(60, 0);
    auto made = post(client, "blueprint/sessions/materialize", Json::object());
    ASSERT_EQ(made->status, 200) << made->body;
    // The test relies on openSessionId naming the one session made here, though the template does
    // not set openOnFirstLoad.
    std::string session = body_json(made)["openSessionId"];

    // Reads the session's messages straight from the engine, with its own credentials and the
    // workspace as the directory.
    auto request = json_get(endpoint.base_url + "/session/" + session +
                            "/message?directory=" + percent_encode(workspace.string()));
    request.headers.push_back({"Authorization", basic_auth_value(*launch.username, *launch.password)});
    auto listed = http_send_ok(request);
    ASSERT_TRUE(listed.ok()) << listed.error();
    Json messages = parse_json(listed->body).value();
    std::string texts;
    // Every message has the user role: the lines were stored without the engine running a turn.
    for (const auto& message : messages) {
        EXPECT_EQ(message["info"]["role"], "user") << "no turn ran: " << listed->body;
        texts += sidecar::reply_text(message) + "|";
    }
    EXPECT_EQ(texts, "first line|second line|") << listed->body;
    // A second call finds the one session already made.
    EXPECT_EQ(body_json(post(client, "blueprint/sessions/materialize", Json::object()))["existing"].size(), 1u);
}

}  // namespace
}  // namespace lanterna::testing
