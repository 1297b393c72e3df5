// `job run` against a scripted engine: the run record, the log and the job file's lastRun* members for each
// outcome, and a corrupt job file left as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/engine.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/text.h"
#include "paths/paths.h"
#include "platform/process.h"
#include "quillion-orchestrator/job_run.h"
#include "runtime/sidecar_test_fakes.h"
#include "support/host_fakes.h"
#include "support/mock_model.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
using namespace orchestrator_program;
using testing::read_fake_log;
using testing::wait_until;

class JobRunTest : public testing::TempEnvTest {
protected:
    // The engine program written to root/bin records what it sees into the file named by
    // FAKE_ENGINE_LOG. Clearing FAKE_ENGINE_MODE, the scheduler path and the base URL keeps values
    // from the outer environment from choosing the engine or the address that counts as the
    // server's own. The u/p credentials match the ones start_engine hands the engine.
    void SetUp() override {
        TempEnvTest::SetUp();
        engine_program = testing::write_program(root / "bin" / "opencode", testing::kFakeEngine).string();
        set_env("FAKE_ENGINE_LOG", (root / "engine.log").string());
        set_env("FAKE_ENGINE_MODE", std::nullopt);
        set_env("QUILLION_OPENCODE_USERNAME", "u");
        set_env("QUILLION_OPENCODE_PASSWORD", "p");
        set_env("QUILLION_SCHEDULER_OPENCODE_PATH", std::nullopt);
        set_env("QUILLION_OPENCODE_BASE_URL", std::nullopt);
        workdir = (root / "ws").string();
        std::filesystem::create_directories(workdir);
        // The job sits in scopes/s1/jobs, so its runs and logs folders land in scopes/s1, beside
        // jobs, as the layout test at the end shows.
        job_file = root / "scopes" / "s1" / "jobs" / "daily.json";
    }
    // Kills an engine that start_engine left running, for example when an assertion ended the test
    // early, so no child outlives the temporary root.
    void TearDown() override {
        if (engine.child.valid()) (void)engine.child.kill();
        TempEnvTest::TearDown();
    }

    // The scripted engine on a port of its own, with credentials u:p.
    std::string start_engine(const std::string& mode) {
        // The engine binds a port that nothing else holds, on loopback only. Its environment
        // carries the server credentials and the mode that scripts its answers.
        auto port = free_port();
        EXPECT_TRUE(port.ok());
        SpawnOptions spawn;
        spawn.program = engine_program;
        spawn.args = {"serve", "--hostname", "127.0.0.1", "--port", std::to_string(*port)};
        spawn.env = {{"OPENCODE_SERVER_USERNAME", "u"}, {"OPENCODE_SERVER_PASSWORD", "p"}, {"FAKE_ENGINE_MODE", mode}};
        auto spawned = spawn_process(spawn);
        EXPECT_TRUE(spawned.ok());
        engine = std::move(spawned).value();
        std::string url = "http://127.0.0.1:" + std::to_string(*port);
        // The engine the server running the job names as its own: the one the credentials belong to.
        set_env("QUILLION_OPENCODE_BASE_URL", url);
        sidecar::EngineEndpoint endpoint{url, std::string("u"), std::string("p")};
        // Waits up to 20s for the engine to answer authenticated health checks, so no test posts
        // before it listens.
        EXPECT_TRUE(sidecar::wait_engine_healthy(endpoint, 20s).ok());
        return url;
    }

    // The job JSON is spliced as text. `run` goes in verbatim as the run object, and `extra` goes
    // right after createdAt, so a caller's extra must open with a newline and end with a comma to
    // keep the JSON valid. The key order written here is the order the first test expects to
    // survive a rewrite.
    std::string job_text(const std::string& run, const std::string& extra = "") {
        return R"({
  "slug": "daily",
  "extra": {"kept": [1, 2]},
  "name": "Daily report",
  "schedule": "0 9 * * *",
  "workdir": ")" +
               workdir + R"(",
  "createdAt": "2026-01-01T00:00:00Z",)" +
               extra + R"(
  "run": )" + run +
               R"(
}
)";
    }

    // On a parse failure it records the failure and returns a null Json, so the test goes on and
    // later lookups compare against null.
    Json read_job() {
        auto j = parse_json(testing::read_text(job_file));
        EXPECT_TRUE(j.ok());
        return j.ok() ? *j : Json();
    }
    // Every run appends one JSON line to runs/daily.jsonl, and read_fake_log returns those lines
    // in file order.
    std::vector<Json> records() { return read_fake_log(root / "scopes" / "s1" / "runs" / "daily.jsonl"); }
    // engine.log holds request lines and other lines, such as the one the command test reads for
    // cwd and pid. Keeping only lines with a path leaves the HTTP requests in the order they
    // arrived.
    std::vector<Json> engine_requests() {
        std::vector<Json> out;
        for (auto& line : read_fake_log(root / "engine.log"))
            if (line.contains("path")) out.push_back(line);
        return out;
    }
    // Calls run_job_once in this process rather than through the CLI. The scripted engine is the
    // binary it starts when the job has no attachUrl.
    Result<JobRunOutcome> run(const std::string& source = "manual") {
        JobRunOptions options;
        options.job_file = job_file;
        options.source = source;
        options.opencode_bin = engine_program;
        options.engine_start_timeout = 20s;
        return run_job_once(options);
    }

    SpawnedProcess engine;
    std::string engine_program;
    std::string workdir;
    std::filesystem::path job_file;
};

// The job starts with lastRunStatus "failed" and is run twice through the real CLI. The second run
// reads a file the first run rewrote, so the rewrite must still parse and keep its layout.
TEST_F(JobRunTest, PromptJobRecordsItsRunAndKeepsEveryOtherKey) {
    std::string url = start_engine("ok");
    testing::write_text(job_file, job_text(R"({"prompt": "Summarise the day", "model": "mock/m1", "agent": "build",
                                              "attachUrl": ")" +
                                               url + R"(/"})",
                                           R"(
  "timeoutSeconds": 30,
  "lastRunStatus": "failed",)"));
    SpawnOptions cli;
    cli.program = std::string(LANTERNA_BINARY_DIR) + "/quillion-orchestrator";
    cli.args = {"job", "run", "--job-file", job_file.string(), "--source", "schedule"};
    for (int round = 0; round < 2; ++round) {
        auto out = run_process(cli, 60s);
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
        auto printed = parse_json(trim(out->stdout_bytes));
        ASSERT_TRUE(printed.ok()) << out->stdout_bytes;
        EXPECT_EQ((*printed)["status"], "success");
    }

    // Existing keys keep their places: timeoutSeconds and lastRunStatus stay ahead of run even
    // though lastRunStatus is updated. The four new lastRun* keys are appended after run in a
    // fixed order.
    Json job = read_job();
    std::vector<std::string> keys;
    for (const auto& [k, v] : job.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"slug", "extra", "name", "schedule", "workdir", "createdAt",
                                              "timeoutSeconds", "lastRunStatus", "run", "lastRunAt", "lastRunExitCode",
                                              "lastRunError", "lastRunSource"}));
    EXPECT_EQ(job["extra"], Json::parse(R"({"kept": [1, 2]})"));
    EXPECT_EQ(job["lastRunStatus"], "success");
    EXPECT_EQ(job["lastRunExitCode"], 0);
    EXPECT_TRUE(job["lastRunError"].is_null());
    EXPECT_EQ(job["lastRunSource"], "schedule");
    EXPECT_TRUE(ends_with(job["lastRunAt"].get<std::string>(), "Z"));
    EXPECT_TRUE(ends_with(testing::read_text(job_file), "}\n")) << "the file's final line break stays";

    auto history = records();
    ASSERT_EQ(history.size(), 2u) << "each run appends one record";
    EXPECT_EQ(history[1]["status"], "success");
    EXPECT_EQ(history[1]["sessionId"], "ses_1");
    // The job names an attachUrl, so the run uses that engine and records "attached"; a job
    // without one records "own", as the next test checks.
    EXPECT_EQ(history[1]["engine"], "attached");
    // The record's log field is a path, and that file holds the engine's reply text.
    EXPECT_NE(testing::read_text(history[1]["log"].get<std::string>()).find("done: ok"), std::string::npos);

    auto requests = engine_requests();
    // Two runs make four requests, two per run: session creation, then the prompt message.
    ASSERT_EQ(requests.size(), 4u);
    // The workdir is percent-encoded into the directory query of the session request. The job name
    // becomes the session title when run gives none.
    EXPECT_EQ(requests[0]["path"], "/session?directory=" + percent_encode(workdir));
    EXPECT_EQ(requests[0]["body"]["title"], "Daily report");
    EXPECT_EQ(requests[1]["body"]["parts"][0]["text"], "Summarise the day");
    // "mock/m1" is split at the slash into providerID and modelID.
    EXPECT_EQ(requests[1]["body"]["model"], Json::parse(R"({"providerID": "mock", "modelID": "m1"})"));
    EXPECT_EQ(requests[1]["body"]["agent"], "build");
}

// Without an attachUrl the run starts its own engine from opencode_bin in the job's workdir, uses
// it, and stops it afterwards.
TEST_F(JobRunTest, CommandJobOnAnEngineOfItsOwn) {
    testing::write_text(job_file, job_text(R"({"command": "/review", "arguments": "HEAD~1", "title": "Nightly"})"));
    auto outcome = run();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->status, "success") << outcome->error.value_or("");
    EXPECT_EQ(outcome->exit_code, kJobExitSuccess);
    EXPECT_EQ(outcome->record["engine"], "own");

    auto log = read_fake_log(root / "engine.log");
    ASSERT_FALSE(log.empty());
    // The first line the engine writes at start-up carries its working directory and pid.
    EXPECT_EQ(log[0]["cwd"], workdir);
    auto requests = engine_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["body"]["title"], "Nightly");
    EXPECT_TRUE(starts_with(requests[1]["path"].get<std::string>(), "/session/ses_1/command?"));
    // The leading slash of "/review" is dropped in the body, and the request goes to the session's
    // command endpoint.
    EXPECT_EQ(requests[1]["body"], Json::parse(R"({"command": "review", "arguments": "HEAD~1"})"));
    int pid = log[0]["pid"];
    // kill with signal 0 only probes the process and fails once the pid no longer exists, so this
    // polls until the engine has exited.
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; })) << "the job's own engine is stopped";
}

TEST_F(JobRunTest, OutcomesThatAreNotSuccess) {
    struct Case {
        const char* name;
        std::optional<std::string> mode;  // none: nothing listens at the attach URL
        int timeout_seconds;
        const char* status;
        int exit_code;
        const char* error_start;
    };
    // A slow engine with a 1s limit gives timeout. An engine that reports a turn error gives
    // failed. A port with no listener fails session creation and gives error. Each outcome has its
    // own exit code.
    const Case cases[] = {
        {"time limit", std::string("slow"), 1, "timeout", kJobExitTimeout,
         "the job did not finish within its time limit of 1s"},
        {"turn error", std::string("turn-error"), 30, "failed", kJobExitFailed,
         "the engine reported an error: no key for mock"},
        {"unreachable", std::nullopt, 30, "error", kJobExitError, "Failed to create a session:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing engine.log first means engine_requests sees only this case's requests.
        std::filesystem::remove(root / "engine.log");
        // With no mode, the URL names a free port where nothing listens.
        std::string url = c.mode ? start_engine(*c.mode) : "http://127.0.0.1:" + std::to_string(*free_port());
        testing::write_text(job_file, job_text(R"({"prompt": "go"})", R"(
  "attachUrl": ")" + url + R"(",
  "timeoutSeconds": )" + std::to_string(c.timeout_seconds) + ","));
        auto outcome = run();
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(outcome->status, c.status);
        EXPECT_EQ(outcome->exit_code, c.exit_code);
        Json job = read_job();
        EXPECT_EQ(job["lastRunStatus"], c.status);
        EXPECT_EQ(job["lastRunExitCode"], c.exit_code);
        // Only the start of lastRunError is compared, because the rest carries details from the
        // engine or the connection.
        EXPECT_TRUE(starts_with(job["lastRunError"].get<std::string>(), c.error_start)) << job["lastRunError"];
        EXPECT_EQ(records().back()["status"], c.status);
        // After a timeout the run aborts the session it started, so the last request logged is the
        // abort on ses_1.
        if (std::string(c.status) == "timeout") {
            auto requests = engine_requests();
            ASSERT_FALSE(requests.empty());
            EXPECT_TRUE(starts_with(requests.back()["path"].get<std::string>(), "/session/ses_1/abort?"))
                << requests.back()["path"];
        }
        // Stopping the engine between cases lets the next case start a fresh one with its own
        // mode. Clearing the handle keeps TearDown from killing it again.
        if (engine.child.valid()) (void)engine.child.kill();
        engine = {};
    }
}

TEST_F(JobRunTest, CorruptJobFileIsRefusedAndLeftAlone) {
    // The bodies are truncated JSON, an object without createdAt or run, an object with "name"
    // given twice, and an array instead of an object.
    const char* bodies[] = {
        "{\"slug\": \"daily\", \"name\": ",
        R"({"slug": "daily", "name": "n", "schedule": "* * * * *"})",
        R"({"slug": "daily", "name": "n", "schedule": "* * * * *", "createdAt": "c", "name": "twice"})",
        R"(["not", "an", "object"])",
    };
    for (const char* body : bodies) {
        testing::write_text(job_file, body);
        auto outcome = run();
        ASSERT_FALSE(outcome.ok()) << body;
        EXPECT_NE(outcome.error().find("is not a job file"), std::string::npos) << outcome.error();
        // A refused job file stays byte-for-byte as it was, and no runs folder appears, so a
        // refusal leaves no record.
        EXPECT_EQ(testing::read_text(job_file), body);
        EXPECT_FALSE(path_exists(root / "scopes" / "s1" / "runs"));
    }
    // Through the CLI the same refusal exits with kJobExitBadJob. A `--source cron` flag is
    // refused with exit 2, the code the timer tests also get for bad flags.
    SpawnOptions cli;
    cli.program = std::string(LANTERNA_BINARY_DIR) + "/quillion-orchestrator";
    cli.args = {"job", "run", "--job-file", job_file.string()};
    auto out = run_process(cli, 30s);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->exit_code, kJobExitBadJob);
    EXPECT_NE(out->stderr_bytes.find("is not a job file"), std::string::npos) << out->stderr_bytes;
    cli.args = {"job", "run", "--job-file", job_file.string(), "--source", "cron"};
    EXPECT_EQ(run_process(cli, 30s)->exit_code, 2);
}

TEST_F(JobRunTest, TheEnginesCredentialsGoOnlyToItsOwnAddress) {
    std::string url = start_engine("ok");
    // The port is everything after the last colon of the engine URL.
    std::string port = url.substr(url.rfind(':') + 1);
    struct Case {
        const char* name;
        std::optional<std::string> own;  // QUILLION_OPENCODE_BASE_URL
        const char* status;
    };
    // Only the same scheme, host and port count as the engine's own address. Upper-case scheme
    // letters and a trailing slash still match. Any other address makes the run withhold the
    // credentials, and the engine then refuses the request.
    const Case cases[] = {
        {"the same address", url, "success"},
        {"another spelling of it", "HTTP://127.0.0.1:" + port + "/", "success"},
        {"no engine named as the server's", std::nullopt, "error"},
        {"another port", "http://127.0.0.1:" + std::to_string(*free_port()), "error"},
        {"another host", "http://localhost:" + port, "error"},
        {"another scheme", "https://127.0.0.1:" + port, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_env("QUILLION_OPENCODE_BASE_URL", c.own);
        testing::write_text(job_file, job_text(R"({"prompt": "go", "attachUrl": ")" + url + R"("})"));
        auto outcome = run();
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        // The scripted engine refuses a request without its credentials.
        EXPECT_EQ(outcome->status, c.status) << outcome->error.value_or("");
        std::string log = testing::read_text(outcome->log_file);
        // The log mentions "without credentials" exactly in the error cases and in no success
        // case.
        EXPECT_EQ(log.find("without credentials") != std::string::npos, std::string(c.status) == "error") << log;
    }

    // Each run's record and log quote the agent: owner-only, in owner-only folders.
    auto scope = root / "scopes" / "s1";
    // Masking with perms::all keeps only the permission bits, so 0600 and 0700 compare directly.
    auto mode_of = [](const std::filesystem::path& p) {
        return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
    };
    EXPECT_EQ(mode_of(scope / "runs" / "daily.jsonl"), std::filesystem::perms(0600));
    EXPECT_EQ(mode_of(scope / "runs"), std::filesystem::perms(0700));
    EXPECT_EQ(mode_of(scope / "logs"), std::filesystem::perms(0700));
    EXPECT_EQ(mode_of(scope / "logs" / "daily"), std::filesystem::perms(0700));
    for (const auto& entry : std::filesystem::directory_iterator(scope / "logs" / "daily"))
        EXPECT_EQ(mode_of(entry.path()), std::filesystem::perms(0600)) << entry.path();
}

// A prompt job on the real engine, which starts for the run and talks to a scripted model on loopback.
TEST_F(JobRunTest, PromptJobOnTheRealEngine) {
    std::string bin;
    LANTERNA_REQUIRE_TEST_ENGINE(bin);
    testing::MockModel model;
    // Requests that do not mention the prompt get "Short title". Only the prompt text gets the
    // summary, so the summary can appear in the log only if the prompt reached the model.
    model.set_default_answer("Short title");
    model.answer_when("Write the daily summary", "Summary: all quiet today.");
    // opencode.json in the workdir points the started engine at the model server through the
    // config the model describes.
    testing::write_text(std::filesystem::path(workdir) / "opencode.json", to_pretty_json(model.engine_config()));
    testing::write_text(job_file, job_text(R"({"prompt": "Write the daily summary", "model": "mock/m1"})",
                                           R"(
  "timeoutSeconds": 240,)"));
    JobRunOptions options;
    options.job_file = job_file;
    options.opencode_bin = bin;
    // Starting the real engine is given 120s instead of the 20s the scripted engine gets.
    options.engine_start_timeout = 120s;
    auto outcome = run_job_once(options);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    std::string log = testing::read_text(outcome->log_file);
    ASSERT_EQ(outcome->status, "success") << outcome->error.value_or("") << "\n" << log;
    EXPECT_NE(log.find("Summary: all quiet today."), std::string::npos) << log;
    EXPECT_TRUE(starts_with(outcome->session_id.value_or(""), "ses")) << outcome->session_id.value_or("");
    EXPECT_EQ(read_job()["lastRunStatus"], "success");
    // The model's recorded requests are searched as dumped JSON for the prompt text.
    bool asked = false;
    for (const auto& request : model.requests())
        if (request.dump().find("Write the daily summary") != std::string::npos) asked = true;
    EXPECT_TRUE(asked) << "the prompt reached the model";
}

TEST(JobRunLayoutTest, RunsLieBesideTheJobsFolder) {
    // A job inside a "jobs" folder keeps its runs one level up, beside jobs. A job anywhere else
    // keeps them in its own folder.
    EXPECT_EQ(job_runs_root("/h/scopes/s1/jobs/a.json"), std::filesystem::path("/h/scopes/s1"));
    EXPECT_EQ(job_runs_root("/h/elsewhere/a.json"), std::filesystem::path("/h/elsewhere"));
    // 1700000000123 ms carries 123 ms past the whole second, which shows up as the ".123"
    // fraction. The trailing Z marks UTC.
    EXPECT_EQ(utc_timestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123))),
              "2023-11-14T22:13:20.123Z");
}

}  // namespace
}  // namespace lanterna
