/*
 * Tests OrchestratorManager, which spawns the orchestrator daemon for an engine, writes a 0600
 * auth file, polls the daemon's health, reports its status and restarts a crashed daemon with
 * back-off through a restart source. OrchestratorTest runs a fake sidecar that logs its command
 * line, environment and requests, with FAKE_MODE choosing its behaviour. RealDaemonTest installs
 * the real sidecar with a fake engine. StopAtEnd stops each manager when its scope ends. The rest
 * of the file checks rules on their own: the start time-out variable, daemon arguments, state file
 * parsing and the data directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <vector>

#include "commands/families.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "orchestrator/orchestrator_client.h"
#include "orchestrator/orchestrator_daemon.h"
#include "orchestrator/orchestrator_manager.h"
#include "orchestrator_program/daemon_fixture.h"
#include "paths/paths.h"
#include "runtime/sidecar_test_fakes.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
using testing::kFakeOrchestrator;
using testing::read_fake_log;
using testing::wait_until;
using testing::write_fake_sidecar;

// Stops a manager however the test ends, so no daemon outlives its case.
struct StopAtEnd {
    // The guard holds a reference, so it must be declared after its manager; it is then destroyed
    // first, and its stop runs even when an ASSERT returns early.
    OrchestratorManager& manager;
    ~StopAtEnd() { manager.stop(); }
};

class OrchestratorTest : public testing::SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        write_fake_sidecar(root, "quillion-orchestrator", kFakeOrchestrator);
        // A ten-second start time-out is the default here; some tests lower it to make health
        // waits short.
        set_env("QUILLION_ORCHESTRATOR_START_TIMEOUT_MS", "10000");
    }
    // The credentials are distinctive strings, so a test can look for them in the daemon's
    // environment and in the auth file.
    OrchestratorEngineStart request() {
        OrchestratorEngineStart r;
        r.project_dir = (root / "project").string();
        r.bin_path = "/opt/opencode";
        r.engine_port = 45123;
        r.username = "user-secret";
        r.password = "password-secret";
        return r;
    }
    std::string data_dir() const { return (root / "orch-data").string(); }
};

// The stand-in records the command line and environment it was given.
TEST_F(OrchestratorTest, StartSpawnsDaemonWithItsArgumentsAndWritesPrivateAuthFile) {
    OrchestratorManager manager;
    StopAtEnd stop_at_end{manager};
    auto started = manager.start_for_engine(request());
    ASSERT_TRUE(started.ok()) << started.error();
    // The port echoes the request; 4242 is the engine pid the fake daemon reports.
    EXPECT_EQ(started->opencode.port, 45123);
    EXPECT_EQ(started->opencode.pid, 4242u);

    auto auth_path = root / "orch-data" / "quillion-orchestrator-auth.json";
    struct stat st {};
    ASSERT_EQ(::stat(auth_path.c_str(), &st), 0);
    // Only the owner may read or write the auth file, since it holds the engine password.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the auth file holds the engine password";
    auto auth = read_orchestrator_auth_file(data_dir());
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->opencode_password, "password-secret");
    EXPECT_EQ(auth->project_dir, (root / "project").string());
    auto auth_json = parse_json(testing::read_text(auth_path));
    ASSERT_TRUE(auth_json.ok());
    std::vector<std::string> keys;
    for (const auto& [k, v] : auth_json->items()) keys.push_back(k);
    // The keys and their order are checked exactly.
    EXPECT_EQ(keys, (std::vector<std::string>{"opencodeUsername", "opencodePassword", "projectDir", "updatedAt"}));

    auto runs = read_fake_log(log_path());
    ASSERT_EQ(runs.size(), 1u);
    auto argv = runs[0]["argv"].get<std::vector<std::string>>();
    // The first 14 entries are "daemon run" and six option/value pairs, entry 14 is
    // --allow-external, and 15–16 are the engine port pair. That makes exactly 17 entries, so the
    // slice check also proves that no --cors follows.
    ASSERT_GE(argv.size(), 17u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3),
              (std::vector<std::string>{"daemon", "run", "--data-dir"}));
    EXPECT_EQ(argv[14], "--allow-external");
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 15, argv.end()),
              (std::vector<std::string>{"--opencode-port", "45123"}))
        << "no page may call the daemon";
    std::string token = runs[0]["env"].value("QUILLION_ORCHESTRATOR_TOKEN", "");
    // The token is 64 lowercase hex digits, handed over through the environment and never through
    // argv.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << "a fresh secret, in the environment";
    for (const auto& arg : argv) EXPECT_EQ(arg.find(token), std::string::npos) << "never on the command line";
    EXPECT_EQ(runs[0]["env"]["QUILLION_OPENCODE_PASSWORD"], "password-secret");
    EXPECT_EQ(runs[0]["env"]["QUILLION_INTERNAL_ALLOW_OPENCODE_CREDENTIALS"], "1");
    EXPECT_EQ(runs[0]["env"]["OPENCODE_ENABLE_QUESTION_TOOL"], "1");
    EXPECT_EQ(runs[0]["env"]["BUN_CONFIG_DNS_RESULT_ORDER"], "verbatim");
    EXPECT_TRUE(runs[0]["env"]["QUILLION_DEV_MODE"].is_null());

    // Stopping deletes the auth file. The fake log's last entry must be a shutdown request that
    // carries the same bearer token.
    manager.stop();
    EXPECT_FALSE(path_exists(auth_path));
    runs = read_fake_log(log_path());
    ASSERT_EQ(runs.back().value("request", ""), "POST /shutdown") << "stop asks the daemon to shut down";
    EXPECT_EQ(runs.back().value("auth", ""), "Bearer " + token) << "with the daemon's secret";
}

// The real daemon, running the stand-in engine: what the manager reads from it has the types it expects.
class RealDaemonTest : public OrchestratorTest {
protected:
    // The real sidecar replaces the fake one; an unset FAKE_ENGINE_MODE lets the fake engine start
    // normally.
    void SetUp() override {
        OrchestratorTest::SetUp();
        testing::install_real_sidecar(root, "quillion-orchestrator");
        engine_bin = root / "bin" / "fake-opencode";
        testing::write_script(engine_bin, testing::kDaemonFakeEngine);
        set_env("FAKE_ENGINE_LOG", (root / "engine.log").string());
        set_env("FAKE_ENGINE_MODE", std::nullopt);
    }
    // The real daemon launches the engine, so this request needs an existing project directory, a
    // real executable and a free port. EXPECT is used because this helper returns a value.
    OrchestratorEngineStart real_request() {
        auto r = request();
        r.bin_path = engine_bin.string();
        std::filesystem::create_directories(r.project_dir);
        auto port = free_port();
        EXPECT_TRUE(port.ok());
        r.engine_port = *port;
        return r;
    }
    // Returns only the logged lines that carry a "request" field, in order.
    std::vector<std::string> engine_requests() {
        std::vector<std::string> out;
        for (const auto& line : read_fake_log(root / "engine.log"))
            if (line.contains("request")) out.push_back(line["request"].get<std::string>());
        return out;
    }
    std::filesystem::path engine_bin;
};

TEST_F(RealDaemonTest, StartReportsTheEngineAndStopEndsDaemonAndEngine) {
    OrchestratorManager manager;
    StopAtEnd stop_at_end{manager};
    auto req = real_request();
    auto started = manager.start_for_engine(req);
    ASSERT_TRUE(started.ok()) << started.error() << manager.captured().last_stderr.value_or("");
    EXPECT_EQ(started->opencode.port, req.engine_port);
    int engine_pid = static_cast<int>(started->opencode.pid);
    EXPECT_TRUE(testing::alive(engine_pid));
    auto auth_path = root / "orch-data" / "quillion-orchestrator-auth.json";
    EXPECT_TRUE(path_exists(auth_path));

    // The JSON status keys are checked in order, and every top-level field is present even when
    // empty or null.
    auto status = to_json(manager.status());
    std::vector<std::string> status_keys;
    for (const auto& [k, v] : status.items()) status_keys.push_back(k);
    EXPECT_EQ(status_keys,
              (std::vector<std::string>{"running", "dataDir", "daemon", "opencode", "cliVersion", "sidecar", "binaries",
                                        "activeId", "workspaceCount", "workspaces", "lastError"}));
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["dataDir"], data_dir());
    EXPECT_EQ(status["opencode"]["port"], req.engine_port);
    EXPECT_EQ(status["opencode"]["pid"], engine_pid);
    EXPECT_EQ(status["cliVersion"], "0.0.7");
    EXPECT_EQ(status["sidecar"]["allowExternal"], true);
    EXPECT_EQ(status["binaries"]["opencode"]["path"], engine_bin.string());
    EXPECT_EQ(status["binaries"]["opencode"]["actualVersion"], "0.0.7");
    EXPECT_EQ(status["workspaces"], Json::array());
    EXPECT_EQ(status["workspaceCount"], 0);
    EXPECT_TRUE(status["lastError"].is_null());
    auto base = manager.base_url();
    ASSERT_TRUE(base.ok());
    // base_url agrees with the daemon address that start reported.
    EXPECT_EQ(*base, started->daemon_base_url);

    auto daemon_pid = static_cast<int>(status["daemon"]["pid"].get<int>());
    manager.stop();
    EXPECT_FALSE(path_exists(auth_path));
    EXPECT_TRUE(testing::wait_for([&] { return !testing::alive(daemon_pid) && !testing::alive(engine_pid); }))
        << "the daemon shuts down by itself and takes its engine along";
    EXPECT_FALSE(manager.status().running);
}

// Activate trims the path before sending it and makes the new workspace the active one. Dispose
// reaches the engine with the directory URL-encoded, and the workspace record remains.
TEST_F(RealDaemonTest, WorkspaceCommandsTalkToTheDaemon) {
    OrchestratorManager manager;
    StopAtEnd stop_at_end{manager};
    ASSERT_TRUE(manager.start_for_engine(real_request()).ok());
    auto ws = orchestrator_workspace_activate(manager, "  /some/where ", std::string("Where"));
    ASSERT_TRUE(ws.ok()) << ws.error() << manager.captured().last_stderr.value_or("");
    EXPECT_EQ((*ws)["path"], "/some/where");
    EXPECT_EQ((*ws)["name"], "Where");
    EXPECT_EQ((*ws)["workspaceType"], "local");
    auto status = manager.status();
    EXPECT_EQ(status.report.active_id, (*ws)["id"].get<std::string>());
    ASSERT_EQ(status.workspaces.size(), 1u);
    EXPECT_EQ(status.workspace_count, 1u);

    auto disposed = orchestrator_instance_dispose(manager, "/some/where");
    ASSERT_TRUE(disposed.ok()) << disposed.error();
    EXPECT_EQ(*disposed, true);
    EXPECT_EQ(engine_requests(), (std::vector<std::string>{"/instance/dispose?directory=%2Fsome%2Fwhere"}));
    EXPECT_EQ(manager.status().workspaces.size(), 1u) << "dispose finds the record activate made";
    manager.stop();
}

// A later Lanterna process finds the daemon through its files: status, commands and shutdown still reach it.
TEST_F(RealDaemonTest, LaterManagerReachesADaemonItDidNotStart) {
    OrchestratorManager first;
    StopAtEnd stop_first{first};
    auto started = first.start_for_engine(real_request());
    ASSERT_TRUE(started.ok()) << started.error();
    int daemon_pid = static_cast<int>(started->health.report.daemon->pid);

    OrchestratorManager later;
    EXPECT_TRUE(later.status().running) << later.status().last_error.value_or("");
    auto ws = orchestrator_workspace_activate(later, "/from/later", std::nullopt);
    ASSERT_TRUE(ws.ok()) << ws.error();
    later.stop();
    EXPECT_TRUE(testing::wait_for([&] { return !testing::alive(daemon_pid); })) << "asked to shut down, it went";
}

// The 60 s time-out is far longer than either failure takes, so a time under 60000 ms shows the
// start gave up early. The regex splits out the waited time and the reason. FAKE_ENGINE_MODE=exit
// makes the engine refuse to run, and the daemon gives up after three exits in a row.
TEST_F(RealDaemonTest, EngineThatCannotStartFailsTheStartAtOnceWithTheReason) {
    set_env("QUILLION_ORCHESTRATOR_START_TIMEOUT_MS", "60000");
    struct Case {
        const char* what;
        std::string bin;
        std::string reason;
    };
    set_env("FAKE_ENGINE_MODE", "exit");
    const Case cases[] = {
        {"missing binary", (root / "no-such-opencode").string(),
         "Failed to start opencode (" + (root / "no-such-opencode").string() + "): No such file or directory"},
        {"exits at once", engine_bin.string(),
         "opencode exited 3 times in a row before it answered its health; last with exit status 3: fake engine: "
         "refusing to start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OrchestratorManager manager;
        StopAtEnd stop_at_end{manager};
        auto req = real_request();
        req.bin_path = c.bin;
        auto started = manager.start_for_engine(req);
        ASSERT_FALSE(started.ok());
        std::smatch m;
        ASSERT_TRUE(std::regex_match(started.error(), m,
                                     std::regex(R"(Failed to start orchestrator \(waited (\d+)ms\): (.*))")))
            << started.error();
        EXPECT_LT(std::stoull(m[1]), 60000u) << "the start did not wait out its time-out";
        EXPECT_TRUE(starts_with(m[2].str(), c.reason)) << m[2];
        manager.stop();
    }
}

// The restart source hands back an action that only counts calls. Stopping right after the start
// must keep it from running.
TEST_F(RealDaemonTest, StoppedDaemonIsNotRestarted) {
    std::atomic<int> restarts{0};
    OrchestratorManager manager;
    StopAtEnd stop_at_end{manager};
    RestartTuning tuning;
    tuning.time_scale = 0.001;
    manager.set_tuning(tuning);
    auto req = real_request();
    req.restart_source = [&]() -> std::optional<std::function<void()>> {
        return std::function<void()>([&] { ++restarts; });
    };
    ASSERT_TRUE(manager.start_for_engine(req).ok());
    manager.stop();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(restarts.load(), 0) << "a stopped daemon is not restarted";
}

// Without a daemon, commands fail with a fixed message, yet status still reports the data
// directory and a zero workspace count.
TEST_F(OrchestratorTest, CommandsWithoutDaemonFailInTheirWords) {
    OrchestratorManager manager;
    StopAtEnd stop_at_end{manager};
    EXPECT_EQ(orchestrator_workspace_activate(manager, "/x", std::nullopt).error(),
              "orchestrator daemon is not running");
    EXPECT_EQ(orchestrator_instance_dispose(manager, "/x").error(), "orchestrator daemon is not running");
    auto status = to_json(manager.status());
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["dataDir"], data_dir());
    EXPECT_EQ(status["workspaceCount"], 0);
}

// "unhealthy" waits out the full 3000 ms time-out before failing. "no-opencode" fails with its own
// message and no "Failed to start" prefix.
TEST_F(OrchestratorTest, StartFailuresUseTheStartWords) {
    struct Case {
        const char* mode;
        std::string error;
    };
    const Case cases[] = {
        {"unhealthy", "Failed to start orchestrator (waited 3000ms): Orchestrator reported unhealthy"},
        {"no-opencode", "Orchestrator did not report OpenCode status"},
    };
    set_env("QUILLION_ORCHESTRATOR_START_TIMEOUT_MS", "3000");
    for (const auto& c : cases) {
        set_env("FAKE_MODE", c.mode);
        OrchestratorManager manager;
        StopAtEnd stop_at_end{manager};
        auto started = manager.start_for_engine(request());
        ASSERT_FALSE(started.ok()) << c.mode;
        EXPECT_EQ(started.error(), c.error) << c.mode;
        manager.stop();
    }
}

// The daemon dies, so health polling ends in a transport error. That error becomes the reason
// after the whole 1000 ms wait.
TEST_F(OrchestratorTest, DaemonThatDiesGivesTheLastTransportError) {
    set_env("FAKE_MODE", "crash");
    set_env("QUILLION_ORCHESTRATOR_START_TIMEOUT_MS", "1000");
    OrchestratorManager manager;
    StopAtEnd stop_at_end{manager};
    auto started = manager.start_for_engine(request());
    ASSERT_FALSE(started.ok());
    EXPECT_TRUE(
        starts_with(started.error(), "Failed to start orchestrator (waited 1000ms): error sending request for url"))
        << started.error();
    manager.stop();
}

// With the sidecar binary removed, spawning fails before any health wait, so no waited time
// appears in the message.
TEST_F(OrchestratorTest, MissingSidecarIsASpawnFailure) {
    std::filesystem::remove(root / "build" / "sidecars" / "quillion-orchestrator");
    OrchestratorManager manager;
    StopAtEnd stop_at_end{manager};
    auto started = manager.start_for_engine(request());
    ASSERT_FALSE(started.ok());
    EXPECT_TRUE(starts_with(started.error(), "Failed to start orchestrator: ")) << started.error();
}

// Crash loop: the daemon exits with 1 at once; each restart respawns it without waiting for health.
TEST_F(OrchestratorTest, CrashLoopRestartsTenTimesWithBackOffThenStops) {
    // The real restart source runs the whole engine start, which stops the daemon before spawning it again:
    // the back-off must survive that stop.
    for (bool stop_first : {false, true}) {
        // With stop_first set, each restart stops the manager before respawning, as a full engine
        // start would. The back-off count must survive that stop.
        SCOPED_TRACE(stop_first ? "restart stops the daemon first" : "restart only respawns");
        std::filesystem::remove(log_path());
        set_env("FAKE_MODE", "crash");
        OrchestratorManager manager;
        StopAtEnd stop_at_end{manager};
        std::mutex m;
        std::vector<std::int64_t> delays;
        std::atomic<int> restarts{0};
        RestartTuning tuning;
        tuning.time_scale = 0.002;
        tuning.on_restart_scheduled = [&](std::chrono::milliseconds d) {
            std::lock_guard lock(m);
            delays.push_back(d.count());
        };
        manager.set_tuning(tuning);
        OrchestratorSpawnOptions options;
        options.data_dir = data_dir();
        options.daemon_host = "127.0.0.1";
        options.daemon_port = 1;
        // record_spawn hands a daemon spawned outside the manager over to it, so the manager
        // watches that daemon for crashes.
        auto respawn = [&] {
            auto spawned = spawn_orchestrator_daemon(options);
            ASSERT_TRUE(spawned.ok());
            manager.record_spawn(std::move(spawned).value(), data_dir());
        };
        // The engine's restart source: counts restarts and spawns the daemon again.
        manager.set_restart_source([&]() -> std::optional<std::function<void()>> {
            // stop_first is captured by value, so each action uses the value of the loop pass that
            // created it.
            return std::function<void()>([&, stop_first] {
                ++restarts;
                if (stop_first) manager.stop();
                respawn();
            });
        });
        respawn();
        ASSERT_TRUE(wait_until([&] { return restarts.load() >= 10; }, 60s));
        ASSERT_TRUE(wait_until([&] { return read_fake_log(log_path()).size() >= 11u; }));
        // This pause gives an eleventh restart time to happen, to show that none does.
        std::this_thread::sleep_for(1000ms);
        EXPECT_EQ(restarts.load(), 10);
        {
            std::lock_guard lock(m);
            // Unscaled, the delays total 303000 ms; at scale 0.002 the real waits come to about
            // 0.6 s.
            EXPECT_EQ(delays,
                      (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000}));
        }
        // Each spawn logs one run: the first spawn plus ten restarts.
        EXPECT_EQ(read_fake_log(log_path()).size(), 11u) << "first spawn plus ten restarts";
        manager.stop();
    }
}

// The start result is ignored because a daemon that exits cleanly may fail it. What matters is
// that exit code 0 schedules no restart.
TEST_F(OrchestratorTest, CleanExitCausesNoRestart) {
    std::atomic<int> restarts{0};
    OrchestratorManager manager;
    StopAtEnd stop_at_end{manager};
    RestartTuning tuning;
    tuning.time_scale = 0.001;
    manager.set_tuning(tuning);
    set_env("FAKE_MODE", "clean-exit");
    set_env("QUILLION_ORCHESTRATOR_START_TIMEOUT_MS", "1000");
    auto req = request();
    req.restart_source = [&]() -> std::optional<std::function<void()>> {
        return std::function<void()>([&] { ++restarts; });
    };
    (void)manager.start_for_engine(req);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(restarts.load(), 0) << "exit code 0 is not a crash";
}

TEST_F(OrchestratorTest, CrashWhileAnotherInstanceAnswersIsNotRestarted) {
    std::atomic<int> restarts{0};
    OrchestratorManager first;
    StopAtEnd stop_first{first};
    // FAKE_MODE is still unset here, so the first daemon stays healthy; crash mode applies only to
    // the daemon spawned below.
    ASSERT_TRUE(first.start_for_engine(request()).ok());  // keeps answering for the data directory
    // A second manager's daemon crashes; the state file still names the healthy first daemon.
    OrchestratorManager second;
    StopAtEnd stop_second{second};
    RestartTuning tuning;
    tuning.time_scale = 0.001;
    second.set_tuning(tuning);
    OrchestratorSpawnOptions options;
    options.data_dir = data_dir();
    options.daemon_host = "127.0.0.1";
    second.set_restart_source(
        [&]() -> std::optional<std::function<void()>> { return std::function<void()>([&] { ++restarts; }); });
    set_env("FAKE_MODE", "crash");
    auto spawned = spawn_orchestrator_daemon(options);
    ASSERT_TRUE(spawned.ok());
    second.record_spawn(std::move(spawned).value(), data_dir());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(restarts.load(), 0);
    // FAKE_MODE is cleared before the first manager stops its healthy daemon.
    set_env("FAKE_MODE", std::nullopt);
    first.stop();
}

// The value is trimmed and may carry a leading "+". Negative, non-numeric and trailing-junk values
// fall back to 180000, and so does anything under 1000: "999" gives 180000, while " 1000 " gives
// 1000.
TEST(OrchestratorRulesTest, StartTimeoutVariable) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {std::nullopt, 180000}, {"999", 180000},   {"abc", 180000}, {"+5000", 5000},
        {" 1000 ", 1000},       {"-5000", 180000}, {"", 180000},    {"12x", 180000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orchestrator_start_timeout_ms(c.value), c.expected) << c.value.value_or("<unset>");
}

// CORS that is blank after trimming is left out, but a non-blank origin is passed untrimmed. The
// engine port pair appears only when set, after --allow-external and before --cors.
TEST(OrchestratorRulesTest, DaemonArguments) {
    OrchestratorSpawnOptions o;
    o.data_dir = "/d";
    o.daemon_host = "127.0.0.1";
    o.daemon_port = 7;
    o.opencode_bin = "/b";
    o.opencode_host = "127.0.0.1";
    o.opencode_workdir = "/w";
    o.cors_origin = "   ";
    EXPECT_EQ(orchestrator_daemon_args(o),
              (std::vector<std::string>{"daemon", "run", "--data-dir", "/d", "--daemon-host", "127.0.0.1",
                                        "--daemon-port", "7", "--opencode-bin", "/b", "--opencode-host", "127.0.0.1",
                                        "--opencode-workdir", "/w", "--allow-external"}))
        << "blank CORS and no engine port add nothing";
    o.cors_origin = " * ";
    o.opencode_port = 9;
    auto args = orchestrator_daemon_args(o);
    EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
              (std::vector<std::string>{"--opencode-port", "9", "--cors", " * "}));
}

// A daemon entry without startedAt makes the file unreadable, and so does a port above 65535, such
// as 70000.
TEST(OrchestratorRulesTest, StateFileWithIncompleteDaemonIsUnreadable) {
    auto ok =
        parse_orchestrator_state_file(Json::parse(R"({"daemon":{"pid":1,"port":2,"baseUrl":"u","startedAt":3}})"));
    EXPECT_TRUE(ok.ok());
    auto missing = parse_orchestrator_state_file(Json::parse(R"({"daemon":{"pid":1,"port":2,"baseUrl":"u"}})"));
    EXPECT_FALSE(missing.ok());
    auto big_port = parse_orchestrator_state_file(
        Json::parse(R"({"opencode":{"pid":1,"port":70000,"baseUrl":"u","startedAt":3}})"));
    EXPECT_FALSE(big_port.ok());
}

class OrchestratorDataDirTest : public testing::TempEnvTest {};

// A blank variable falls back to ~/.quillion/quillion-orchestrator, and a non-blank one is used
// untrimmed. With HOME unset as well, the fallback is a relative path.
TEST_F(OrchestratorDataDirTest, DataDirectoryVariable) {
    set_env("QUILLION_DATA_DIR", "   ");
    EXPECT_EQ(default_orchestrator_data_dir(), (home / ".quillion" / "quillion-orchestrator").string());
    set_env("QUILLION_DATA_DIR", " /custom ");
    EXPECT_EQ(default_orchestrator_data_dir(), " /custom ") << "used untrimmed";
    set_env("QUILLION_DATA_DIR", std::nullopt);
    set_env("HOME", std::nullopt);
    EXPECT_EQ(default_orchestrator_data_dir(), ".quillion/quillion-orchestrator");
}

// The state file names a daemon with a blank base URL, so no shutdown request can be sent. Stop
// still removes the auth file.
TEST_F(OrchestratorDataDirTest, StopWithBlankBaseUrlKillsWithoutRequest) {
    set_env("QUILLION_DATA_DIR", (root / "d").string());
    testing::write_text(root / "d" / "quillion-orchestrator-state.json",
                        R"({"daemon":{"pid":1,"port":2,"baseUrl":"  ","startedAt":3}})");
    testing::write_text(root / "d" / "quillion-orchestrator-auth.json", "{}");
    OrchestratorManager manager;
    StopAtEnd stop_at_end{manager};
    manager.stop();
    EXPECT_FALSE(path_exists(root / "d" / "quillion-orchestrator-auth.json"));
}

}  // namespace
}  // namespace lanterna
