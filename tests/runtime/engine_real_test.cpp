// The real `opencode` engine under the engine commands: diagnosis, direct start with credentials, a crash and
// its scheduled restart, stop and restart. Needs LANTERNA_TEST_ENGINE (scripts/install-test-engine.sh).
#include <gtest/gtest.h>
#include <signal.h>

#include "commands/families.h"
#include "core/http_client.h"
#include "core/text.h"
#include "engine/engine_manager.h"
#include "orchestrator/orchestrator_manager.h"
#include "orchestrator_program/daemon_fixture.h"
#include "runtime/sidecar_test_fakes.h"
#include "runtime/support/fake_program.h"

namespace lanterna {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::proc::process_alive;
using testing::proc::wait_until;

// Runs the real opencode binary named by engine_bin through the registered engine commands, as a
// front end would. SetUp first applies LANTERNA_REQUIRE_TEST_ENGINE to engine_bin; TearDown does
// nothing while engine_bin is empty and otherwise stops the engine before the temporary
// environment goes. call wraps Registry::call and records a test failure on any error.
// health_status and becomes_healthy query the engine's health route with or without the start's
// credentials. The orchestrated subclass adds the orchestrator commands and finds engine processes
// through /proc.
class EngineRealTest : public testing::TempEnvTest {
protected:
    void SetUp() override {
        LANTERNA_REQUIRE_TEST_ENGINE(engine_bin);
        TempEnvTest::SetUp();
        register_engine_commands(registry);
        state.set(&engine);
    }

    void TearDown() override {
        // With no engine given there is nothing to stop.
        if (engine_bin.empty()) return;
        engine.stop();
        TempEnvTest::TearDown();
    }

    Json call(const std::string& name, const Json& args) {
        auto result = registry.call(name, args, state);
        // A failed command counts as a test failure here, and the caller gets an empty Json.
        EXPECT_TRUE(result.ok()) << name << ": " << (result.ok() ? "" : result.error());
        return result.ok() ? *result : Json();
    }

    // The engine answers its health check with these credentials (the first start migrates its database).
    long health_status(const Json& info, bool with_auth) {
        auto request = json_get(info["baseUrl"].get<std::string>() + "/global/health");
        // Each probe gives up after 5 s, so a polling loop keeps its pace.
        request.timeout = 5s;
        if (with_auth)
            request.headers.emplace_back("Authorization",
                                         basic_auth_value(info["opencodeUsername"].get<std::string>(),
                                                          info["opencodePassword"].get<std::string>()));
        auto response = http_send(request);
        // 0 means no answer at all, which no HTTP status can equal.
        return response.ok() ? response->status : 0;
    }

    bool becomes_healthy(const Json& info) {
        // Polls with credentials until the route answers 200 or 90 s pass.
        return wait_until([&] { return health_status(info, true) == 200; }, 90s);
    }

    std::string engine_bin;
    Registry registry;
    EngineManager engine;
    AppState state;
};

// True only for a string of exactly 512 lower-case hex digits; upper-case letters fail.
bool is_hex512(const Json& v) {
    return v.is_string() && v.get<std::string>().size() == 512 &&
           v.get<std::string>().find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(EngineRealTest, DoctorRecognisesTheEngine) {
    // A null preferSidecar is accepted, and the explicit path is the one used, as the first note
    // shows.
    Json d = call("engine_doctor", {{"preferSidecar", nullptr}, {"opencodeBinPath", engine_bin}});
    EXPECT_EQ(d["found"], true);
    EXPECT_EQ(d["resolvedPath"], engine_bin);
    EXPECT_EQ(d["version"], "1.14.34");
    EXPECT_EQ(d["supportsServe"], true);
    EXPECT_EQ(d["serveHelpStatus"], 0);
    EXPECT_EQ(d["notes"][0], "Using OPENCODE_BIN_PATH: " + engine_bin);
}

TEST_F(EngineRealTest, DirectStartServesWithCredentialsSurvivesACrashStopsAndRestarts) {
    std::atomic<int> scheduled{0};
    // The callback counts every restart the manager schedules, which lets the test tell a crash
    // from a stop.
    engine.set_tuning({1.0, [&](std::chrono::milliseconds) { ++scheduled; }, {}});
    std::string project = (root / "project").string();
    Json info = call("engine_start", {{"projectDir", project}, {"opencodeBinPath", engine_bin}, {"runtime", "direct"}});
    ASSERT_EQ(info["running"], true) << info.dump();
    EXPECT_EQ(info["runtime"], "direct");
    EXPECT_TRUE(is_hex512(info["opencodeUsername"]));
    EXPECT_TRUE(is_hex512(info["opencodePassword"]));
    ASSERT_TRUE(becomes_healthy(info)) << call("engine_info", Json::object()).dump();
    // Without credentials the same route answers 401, so the engine enforces the start's
    // credentials.
    EXPECT_EQ(health_status(info, false), 401);

    // A crash: the reader schedules a restart after 1 s, which brings up a new engine with new credentials.
    int first_pid = info["pid"].get<int>();
    ::kill(first_pid, SIGKILL);
    // Exactly one restart must be scheduled for the killed process before the test looks for the
    // new engine.
    ASSERT_TRUE(wait_until([&] { return scheduled == 1; }, 10s));
    ASSERT_TRUE(wait_until(
        [&] {
            Json now = call("engine_info", Json::object());
            // A running record with a different pid means the restart finished; the old record is
            // not merely lingering.
            return now["running"] == true && now["pid"] != first_pid;
        },
        30s));
    Json restarted = call("engine_info", Json::object());
    EXPECT_EQ(restarted["projectDir"], project);
    // The restart made new credentials, so the password differs.
    EXPECT_NE(restarted["opencodePassword"], info["opencodePassword"]);
    ASSERT_TRUE(becomes_healthy(restarted));

    // Stop: the engine goes, the state is cleared.
    int second_pid = restarted["pid"].get<int>();
    Json stopped = call("engine_stop", Json::object());
    EXPECT_EQ(stopped["running"], false);
    // Stopping clears the base URL to null as well as running.
    EXPECT_EQ(stopped["baseUrl"], nullptr);
    EXPECT_TRUE(wait_until([&] { return !process_alive(second_pid); }, 10s));
    // Still one: engine_stop ended the engine without scheduling a restart.
    EXPECT_EQ(scheduled, 1) << "a stop is not a crash";

    // With the engine stopped, a restart has nothing configured to restart and fails with this
    // message.
    auto refused = registry.call("engine_restart", Json::object(), state);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "OpenCode is not configured for a local workspace");

    // Start again, then restart: a fresh engine for the same project.
    Json again =
        call("engine_start", {{"projectDir", project}, {"opencodeBinPath", engine_bin}, {"runtime", "direct"}});
    ASSERT_EQ(again["running"], true);
    // A restart resolves the engine without an explicit path (the override is cleared): put it on PATH.
    fs::create_directories(root / "path");
    fs::create_symlink(engine_bin, root / "path" / "opencode");
    // Prepended, so this link is found before any other opencode on PATH.
    set_env("PATH", (root / "path").string() + ":" + std::getenv("PATH"));
    // Null options are accepted the same as absent ones.
    Json fresh = call("engine_restart", {{"opencodeEnableExa", nullptr}, {"quillionRemoteAccess", nullptr}});
    ASSERT_EQ(fresh["running"], true) << fresh.dump();
    EXPECT_EQ(fresh["projectDir"], project);
    // A new process serves the same project.
    EXPECT_NE(fresh["pid"], again["pid"]);
    ASSERT_TRUE(becomes_healthy(fresh));
    // The engine from before the restart is gone within 10 s.
    EXPECT_TRUE(wait_until([&] { return !process_alive(again["pid"].get<int>()); }, 10s));
}

// The same engine under the orchestrator runtime: Lanterna starts the real daemon, which starts the engine.
class EngineRealOrchestratedTest : public EngineRealTest {
protected:
    void SetUp() override {
        EngineRealTest::SetUp();
        // Nothing more to set up when the base fixture has no engine.
        if (engine_bin.empty()) return;
        old_cwd = fs::current_path();
        // The working folder moves into root for the test, and TearDown restores it.
        fs::current_path(root);
        testing::install_real_sidecar(root, "quillion-orchestrator");
        set_env("QUILLION_DATA_DIR", (root / "orch-data").string());
        // Two minutes, since the daemon's start waits on the real engine.
        set_env("QUILLION_ORCHESTRATOR_START_TIMEOUT_MS", "120000");
        register_orchestrator_commands(registry);
        // Registering the orchestrator commands and adding the manager to AppState lets
        // orchestrator_status and orchestrator_instance_dispose reach it.
        state.set(&orchestrator);
    }
    void TearDown() override {
        if (engine_bin.empty()) return;
        (void)registry.call("engine_stop", Json::object(), state);
        orchestrator.stop();
        // The working folder is restored before the base TearDown runs, the reverse of SetUp's
        // order.
        fs::current_path(old_cwd);
        EngineRealTest::TearDown();
    }

    // Engines serving this case's project, whoever started them.
    std::vector<int> engines_in(const std::string& project) {
        // Collects the engines of this binary whose /proc/<pid>/cwd link resolves to the project;
        // a process whose link cannot be read is left out.
        std::vector<int> out;
        for (int pid : testing::engines_of(engine_bin)) {
            std::error_code ec;
            auto cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
            if (!ec && cwd == fs::path(project)) out.push_back(pid);
        }
        return out;
    }

    std::string configured_username(const Json& info, const std::string& project) {
        std::string encoded;
        // Only slashes are percent-encoded; for example /tmp/project becomes %2Ftmp%2Fproject.
        for (char ch : project) encoded += ch == '/' ? std::string("%2F") : std::string(1, ch);
        auto request = json_get(info["baseUrl"].get<std::string>() + "/config?directory=" + encoded);
        request.timeout = 10s;
        request.headers.emplace_back("Authorization", basic_auth_value(info["opencodeUsername"].get<std::string>(),
                                                                       info["opencodePassword"].get<std::string>()));
        auto response = http_send(request);
        // Failures become marker strings, so an expectation prints what went wrong instead of
        // aborting.
        if (!response.ok() || response->status != 200) return "<no answer>";
        auto json = parse_json(response->body);
        // A reply without a username field gives <unset>.
        return json.ok() ? json->value("username", "<unset>") : "<not json>";
    }

    OrchestratorManager orchestrator;
    fs::path old_cwd;
};

TEST_F(EngineRealOrchestratedTest, DaemonRunsTheEngineSurvivesAKillReloadsConfigAndStopsClean) {
    std::string project = (root / "project").string();
    // A null runtime takes the default, which the reply names quillion-orchestrator.
    Json info = call("engine_start", {{"projectDir", project}, {"opencodeBinPath", engine_bin}, {"runtime", nullptr}});
    ASSERT_EQ(info["running"], true) << info.dump();
    EXPECT_EQ(info["runtime"], "quillion-orchestrator");
    ASSERT_TRUE(becomes_healthy(info)) << call("engine_info", Json::object()).dump();
    EXPECT_EQ(health_status(info, false), 401) << "the daemon gave the engine the start's credentials";

    Json engine_info = call("engine_info", Json::object());
    EXPECT_EQ(engine_info["running"], true);
    EXPECT_EQ(engine_info["port"], info["port"]);
    EXPECT_EQ(engine_info["pid"], info["pid"]);
    EXPECT_EQ(engine_info["projectDir"], project);
    Json status = call("orchestrator_status", Json::object());
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["opencode"]["port"], info["port"]);
    EXPECT_EQ(status["cliVersion"], "1.14.34");
    EXPECT_EQ(status["binaries"]["opencode"]["actualVersion"], "1.14.34");
    // Exactly one engine serves the project, and it is the one the start reported.
    EXPECT_EQ(engines_in(project), std::vector<int>{info["pid"].get<int>()});

    // The engine keeps what it read until the folder's instance is disposed.
    auto config = fs::path(project) / "opencode.jsonc";
    testing::write_text(config, R"({"$schema": "https://opencode.ai/config.json", "username": "before"})");
    EXPECT_EQ(configured_username(info, project), "before");
    testing::write_text(config, R"({"$schema": "https://opencode.ai/config.json", "username": "after"})");
    // The file changed but the answer did not: the running instance keeps the configuration it
    // read.
    EXPECT_EQ(configured_username(info, project), "before");
    // The dispose command returns true, and after it the next request reads the file again.
    EXPECT_EQ(call("orchestrator_instance_dispose", {{"workspacePath", project}}), true);
    EXPECT_EQ(configured_username(info, project), "after");

    // The daemon killed outright: the manager starts the engine again (new daemon, new credentials), and the new
    // daemon ends the engine the killed one left, so one engine serves the project.
    int daemon_pid = status["daemon"]["pid"].get<int>();
    int first_engine = info["pid"].get<int>();
    ::kill(daemon_pid, SIGKILL);
    Json restarted;
    // Polls for up to 120 s for a running record whose pid is a number other than the first
    // engine's.
    ASSERT_TRUE(wait_until(
        [&] {
            restarted = call("engine_info", Json::object());
            return restarted["running"] == true && restarted["pid"].is_number() && restarted["pid"] != first_engine;
        },
        120s))
        << restarted.dump();
    ASSERT_TRUE(becomes_healthy(restarted)) << restarted.dump();
    EXPECT_NE(restarted["opencodePassword"], info["opencodePassword"]);
    // The engine the killed daemon left behind is gone, not merely replaced.
    EXPECT_FALSE(process_alive(first_engine));
    EXPECT_EQ(engines_in(project), std::vector<int>{restarted["pid"].get<int>()});
    Json after = call("orchestrator_status", Json::object());
    int second_daemon = after["daemon"]["pid"].get<int>();
    // A different daemon pid shows that a new daemon was started.
    EXPECT_NE(second_daemon, daemon_pid);

    // Stop: nothing of it is left.
    Json stopped = call("engine_stop", Json::object());
    EXPECT_EQ(stopped["running"], false);
    // Within 15 s both the second daemon and every engine in the project must be gone.
    EXPECT_TRUE(wait_until([&] { return !process_alive(second_daemon) && engines_in(project).empty(); }, 15s));
}

}  // namespace
}  // namespace lanterna
