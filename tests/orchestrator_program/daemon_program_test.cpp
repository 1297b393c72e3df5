// `quillion-orchestrator daemon run` as Lanterna runs it, against a stand-in engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "core/files.h"
#include "core/text.h"
#include "orchestrator/orchestrator_client.h"
#include "orchestrator_program/daemon_fixture.h"
#include "paths/paths.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

using testing::alive;
using testing::DaemonRun;
using testing::wait_for;

// The fixture is all that is needed; each case spawns its own daemons.
class DaemonProgramTest : public testing::DaemonTest {};

// Each malformed command line must exit with code 2 and print the exact error after the program
// and subcommand prefix, followed by usage; afterwards the data directory must not exist, showing
// that nothing touched disk.
TEST_F(DaemonProgramTest, MalformedCommandLinesGetUsageAndExit2) {
    auto base = daemon_args();
    // Removes a flag together with the value after it, so it fits only flags in base that take a
    // value.
    auto without = [&](const std::string& flag) {
        auto args = base;
        auto it = std::find(args.begin(), args.end(), flag);
        args.erase(it, it + 2);
        return args;
    };
    auto with = [&](std::vector<std::string> extra) {
        auto args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // Overwrites the value that follows flag and keeps the flag's position.
    auto replaced = [&](const std::string& flag, const std::string& value) {
        auto args = base;
        *(std::find(args.begin(), args.end(), flag) + 1) = value;
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // With only the subcommand words, every required flag is missing and --data-dir is the one
    // named; the last case shows that a value of only spaces counts as empty.
    const Case cases[] = {
        {{"daemon", "run"}, "missing --data-dir"},
        {without("--daemon-port"), "missing --daemon-port"},
        {without("--opencode-bin"), "missing --opencode-bin"},
        {without("--opencode-workdir"), "missing --opencode-workdir"},
        {with({"--bogus", "1"}), "unknown option --bogus"},
        {with({"--cors"}), "--cors needs a value"},
        {with({"extra"}), "unexpected argument extra"},
        {with({"--allow-external=yes"}), "--allow-external takes no value"},
        {replaced("--daemon-port", "http"), "invalid --daemon-port: \"http\" is not a port number"},
        {with({"--opencode-port", "0"}), "invalid --opencode-port: \"0\" is not a port number"},
        {with({"--opencode-port", "70000"}), "invalid --opencode-port: \"70000\" is not a port number"},
        {replaced("--data-dir", "  "), "--data-dir must not be empty"},
    };
    for (const auto& c : cases) {
        SpawnOptions options;
        options.program = program().string();
        options.args = c.args;
        auto run = run_process(options, 10s);
        ASSERT_TRUE(run.ok());
        EXPECT_EQ(run->exit_code, 2) << c.error;
        EXPECT_NE(run->stderr_bytes.find("quillion-orchestrator: daemon run: " + c.error + "\n"), std::string::npos)
            << run->stderr_bytes;
        EXPECT_NE(run->stderr_bytes.find("usage:"), std::string::npos) << c.error;
    }
    EXPECT_FALSE(path_exists(data_dir())) << "a refused command line touches nothing";
}

// A 1.5 s engine delay opens a window in which the daemon answers health before the engine does:
// that early answer must be not ok, with no engine entry and no error, yet already name the
// daemon's pid.
TEST_F(DaemonProgramTest, HealthIsNotOkUntilTheEngineAnswersThenReportsIt) {
    set_env("FAKE_ENGINE_DELAY", "1.5");
    // A variable set in the test's environment must reach the engine unchanged.
    set_env("OPENCODE_ENABLE_EXA", "1");
    auto& run = start_daemon(daemon_args(std::nullopt));
    auto early = health(run);
    ASSERT_TRUE(early.ok()) << early.error();
    EXPECT_FALSE(early->ok);
    EXPECT_FALSE(early->report.opencode) << "no engine entry before the engine answers";
    EXPECT_FALSE(early->error);
    ASSERT_TRUE(early->report.daemon);
    EXPECT_EQ(static_cast<int>(early->report.daemon->pid), run.pid());

    auto ready = wait_healthy(run);
    ASSERT_TRUE(ready) << output(run);
    ASSERT_TRUE(ready->report.opencode);
    const auto& engine = *ready->report.opencode;
    EXPECT_TRUE(alive(static_cast<int>(engine.pid)));
    EXPECT_NE(engine.port, 0) << "a free port was picked";
    EXPECT_EQ(engine.base_url, "http://127.0.0.1:" + std::to_string(engine.port));
    EXPECT_GT(engine.started_at, 0u);
    // 0.0.7 is the version the fake engine's health route returns; the daemon must copy it into
    // cli_version and into the binary entry.
    EXPECT_EQ(ready->report.cli_version, "0.0.7");
    EXPECT_EQ(ready->report.binaries["opencode"]["path"], engine_bin.string());
    EXPECT_EQ(ready->report.binaries["opencode"]["actualVersion"], "0.0.7");
    EXPECT_EQ(ready->report.sidecar["allowExternal"], true);
    EXPECT_EQ(ready->workspace_count, 0u);

    // The engine got the daemon's credentials under its own names, and nothing meant for the daemon alone.
    auto starts = engine_log_lines();
    // Exactly one start entry means the daemon waited through the delay and did not relaunch the
    // engine.
    ASSERT_EQ(starts.size(), 1u);
    auto argv = starts[0]["argv"].get<std::vector<std::string>>();
    // The engine's argv is fixed: serve, the host, the port the daemon chose, and --cors *.
    EXPECT_EQ(argv, (std::vector<std::string>{"serve", "--hostname", "127.0.0.1", "--port", std::to_string(engine.port),
                                              "--cors", "*"}));
    EXPECT_EQ(starts[0]["cwd"], workdir().string());
    EXPECT_EQ(starts[0]["env"]["OPENCODE_SERVER_USERNAME"], "daemon-user");
    EXPECT_EQ(starts[0]["env"]["OPENCODE_SERVER_PASSWORD"], "daemon-secret");
    EXPECT_EQ(starts[0]["env"]["OPENCODE_ENABLE_EXA"], "1");
    // A variable absent from the engine's environment is logged as null, so the engine gets the
    // password only under OPENCODE_SERVER_PASSWORD.
    EXPECT_TRUE(starts[0]["env"]["QUILLION_OPENCODE_PASSWORD"].is_null());
    EXPECT_TRUE(starts[0]["env"]["QUILLION_ORCHESTRATOR_TOKEN"].is_null()) << "the daemon's secret stays with it";

    // Lanterna's status reads the same answers (and the state file) without a type error.
    auto status = orchestrator_status(data_dir().string(), std::nullopt);
    EXPECT_TRUE(status.running);
    EXPECT_FALSE(status.last_error) << *status.last_error;
    ASSERT_TRUE(status.report.opencode);
    EXPECT_EQ(status.report.opencode->port, engine.port);
    auto file = read_orchestrator_state_file(data_dir().string());
    ASSERT_TRUE(file);
    // The state file carries version 1 and the same engine pid as the health answer, and like the
    // token file it is owner-only (0600).
    EXPECT_EQ(file->version, 1u);
    ASSERT_TRUE(file->report.opencode);
    EXPECT_EQ(file->report.opencode->pid, engine.pid);
    struct stat st {};
    ASSERT_EQ(::stat((data_dir() / kOrchestratorStateFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DaemonProgramTest, WorkspacesKeepTheirIdsAndSurviveARestart) {
    // Both daemons in this case get the same engine port from free_port().
    auto engine_port = free_port();
    ASSERT_TRUE(engine_port.ok());
    auto& first = start_daemon(daemon_args(*engine_port));
    std::string project = (root / "projects" / "alpha").string();

    // Added with a trailing slash and a name: the stored path drops the slash, the type is local
    // and the id starts with "ws_".
    auto added = orchestrator_add_workspace(first.endpoint(), project + "/", true, std::string("Alpha"));
    ASSERT_TRUE(added.ok()) << added.error();
    EXPECT_EQ(added->path, project) << "the trailing separator is not part of the folder";
    EXPECT_EQ(added->name, "Alpha");
    EXPECT_EQ(added->workspace_type, "local");
    EXPECT_TRUE(starts_with(added->id, "ws_"));
    // Surrounding spaces are trimmed, so the same folder maps to the same id, and a missing name
    // keeps the stored one.
    auto again = orchestrator_add_workspace(first.endpoint(), "  " + project + " ", false, std::nullopt);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->id, added->id) << "the same folder is the same record";
    EXPECT_EQ(again->name, "Alpha") << "no name keeps the one it has";
    auto other = orchestrator_add_workspace(first.endpoint(), (root / "beta").string(), true, std::nullopt);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->name, "beta") << "without a name, the folder's name";
    EXPECT_NE(other->id, added->id);

    ASSERT_TRUE(orchestrator_activate_workspace(first.endpoint(), added->id).ok());
    auto path = call_json("GET", first.base_url + "/workspaces/" + added->id + "/path");
    EXPECT_EQ(path["path"], project);

    // Refusals: the caller's fault, in words, with a code.
    struct Refusal {
        std::string method, path, body;
        long status;
        std::string code;
    };
    // Unknown ids give 404 workspace_not_found on every per-workspace route, and an unknown action
    // under a real id gives 404 not_found; bodies that are not JSON, not an object, lack a string
    // path, give a relative path, or give a non-string name all get 400 invalid_request.
    const Refusal refusals[] = {
        {"POST", "/workspaces/ws_000000000000/activate", "", 404, "workspace_not_found"},
        {"GET", "/workspaces/ws_000000000000/path", "", 404, "workspace_not_found"},
        {"POST", "/instances/ws_000000000000/dispose", "", 404, "workspace_not_found"},
        {"POST", "/workspaces/" + added->id + "/rename", "", 404, "not_found"},
        {"POST", "/workspaces", "{not json", 400, "invalid_request"},
        {"POST", "/workspaces", "[1]", 400, "invalid_request"},
        {"POST", "/workspaces", R"({"name":"x"})", 400, "invalid_request"},
        {"POST", "/workspaces", R"({"path":7})", 400, "invalid_request"},
        {"POST", "/workspaces", R"({"path":"relative/dir"})", 400, "invalid_request"},
        {"POST", "/workspaces", R"({"path":"/a","name":5})", 400, "invalid_request"},
    };
    for (const auto& r : refusals) {
        auto response = call(r.method, first.base_url + r.path, r.body);
        EXPECT_EQ(response.status, r.status) << r.method << " " << r.path << " " << r.body;
        auto json = parse_json(response.body);
        ASSERT_TRUE(json.ok()) << response.body;
        EXPECT_EQ((*json)["code"], r.code) << r.path << " " << r.body;
        EXPECT_TRUE((*json)["message"].is_string() && !(*json)["message"].get<std::string>().empty());
    }

    // Through the list reader Lanterna uses.
    auto list = orchestrator_list_workspaces(first.endpoint());
    ASSERT_TRUE(list.ok()) << list.error();
    // Two records and the activated id show that none of the refused requests added or activated
    // anything.
    ASSERT_EQ(list->workspaces.size(), 2u) << "refused requests changed nothing";
    EXPECT_EQ(list->active_id, added->id);

    // The first daemon must finish with exit code 0 before the second one starts on the same data
    // directory.
    ASSERT_TRUE(orchestrator_request_shutdown(first.endpoint()).ok());
    ASSERT_EQ(wait_exit(first), 0);

    // The second daemon must load the records from disk with the same order, id, name and active
    // id, as seen in both the list and health.
    auto& second = start_daemon(daemon_args(*engine_port));
    auto after = orchestrator_list_workspaces(second.endpoint());
    ASSERT_TRUE(after.ok()) << after.error();
    ASSERT_EQ(after->workspaces.size(), 2u);
    EXPECT_EQ(after->workspaces[0].id, added->id);
    EXPECT_EQ(after->workspaces[0].name, "Alpha");
    EXPECT_EQ(after->active_id, added->id);
    auto health_after = health(second);
    ASSERT_TRUE(health_after.ok());
    EXPECT_EQ(health_after->report.active_id, added->id);
    EXPECT_EQ(health_after->workspace_count, 2u);
}

// With --cors, the one page is named on every answer alike: success, 404 and preflight;
// Access-Control-Allow-Methods appears only on the preflight, and no Vary header is sent.
TEST_F(DaemonProgramTest, CorsNamesTheOnePageOnEveryAnswerAndPreflight) {
    auto args = daemon_args();
    args.insert(args.end(), {"--cors", "http://page.test"});
    auto& run = start_daemon(args);
    struct Case {
        std::string method, path;
        long status;
        std::optional<std::string> methods;  // only preflights say what may be sent
    };
    const Case cases[] = {
        {"GET", "/health", 200, std::nullopt},
        {"POST", "/workspaces/ws_000000000000/activate", 404, std::nullopt},
        {"POST", "/workspaces/ws_000000000000/rename", 404, std::nullopt},
        {"OPTIONS", "/workspaces", 204, "GET, POST, OPTIONS"},
    };
    for (const auto& c : cases) {
        // call() sends the secret, so the statuses reflect routing, not access.
        auto response = call(c.method, run.base_url + c.path);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(response.header("access-control-allow-origin"), "http://page.test") << c.method << " " << c.path;
        EXPECT_EQ(response.header("access-control-allow-methods"), c.methods) << c.method << " " << c.path;
        EXPECT_EQ(response.header("vary"), std::nullopt) << "one fixed page: nothing varies by origin";
    }
}

// The engine must receive one dispose request whose directory query is the folder with '/' as %2F
// and ' ' as %20; the space in the folder name exercises the second escape.
TEST_F(DaemonProgramTest, DisposeReachesTheEngineForTheWorkspaceFolder) {
    auto& run = start_daemon();
    std::string folder = (root / "my project").string();
    auto workspace = orchestrator_add_workspace(run.endpoint(), folder, false, std::nullopt);
    ASSERT_TRUE(workspace.ok()) << workspace.error();
    // Health is awaited so that the engine is answering before the dispose call.
    ASSERT_TRUE(wait_healthy(run)) << output(run);
    auto disposed = orchestrator_dispose_instance(run.endpoint(), workspace->id);
    ASSERT_TRUE(disposed.ok()) << disposed.error();
    EXPECT_TRUE(*disposed);
    std::string encoded;
    // Only '/' and ' ' are escaped in the expectation, and every other character is copied
    // unchanged.
    for (char ch : folder)
        encoded += ch == '/' ? std::string("%2F") : ch == ' ' ? std::string("%20") : std::string(1, ch);
    std::vector<std::string> requests;
    for (const auto& line : engine_log_lines())
        if (line.contains("request")) requests.push_back(line["request"].get<std::string>());
    EXPECT_EQ(requests, (std::vector<std::string>{"/instance/dispose?directory=" + encoded}));
}

// Three ways to stop: POST /shutdown, SIGTERM and SIGINT; each must exit 0, take the engine along,
// and leave a state file that names neither the daemon nor the engine.
TEST_F(DaemonProgramTest, StopsWithItsEngineOnShutdownAndOnSignals) {
    struct Case {
        const char* how;
        int signal;  // 0: POST /shutdown
    };
    // A fresh daemon is started for each way of stopping.
    for (const Case c : {Case{"POST /shutdown", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}}) {
        SCOPED_TRACE(c.how);
        auto& run = start_daemon();
        auto ready = wait_healthy(run);
        ASSERT_TRUE(ready) << output(run);
        int engine = static_cast<int>(ready->report.opencode->pid);
        if (c.signal == 0) {
            auto answer = call("POST", run.base_url + "/shutdown");
            EXPECT_EQ(answer.status, 200) << "the caller gets its answer before the daemon goes";
        } else {
            ::kill(run.pid(), c.signal);
        }
        EXPECT_EQ(wait_exit(run), 0);
        EXPECT_FALSE(alive(engine)) << "the engine goes with the daemon";
        // No serve process of the engine script may remain, not only the pid that the health
        // answer named.
        EXPECT_TRUE(testing::engines_of(engine_bin.string()).empty());
        auto file = read_orchestrator_state_file(data_dir().string());
        ASSERT_TRUE(file);
        EXPECT_FALSE(file->report.daemon) << "a stopped daemon is not named as running";
        EXPECT_FALSE(file->report.opencode);
        auto status = orchestrator_status(data_dir().string(), std::nullopt);
        EXPECT_FALSE(status.running);
    }
}

// After the engine is killed with SIGKILL, health is polled for up to 20 s until it is ok again
// with a different engine pid; the new engine must have the old port and be the only one running.
TEST_F(DaemonProgramTest, CrashedEngineIsRestartedOnItsPort) {
    auto& run = start_daemon();
    auto ready = wait_healthy(run);
    ASSERT_TRUE(ready) << output(run);
    auto first = *ready->report.opencode;
    ::kill(static_cast<int>(first.pid), SIGKILL);
    std::optional<OrchestratorHealth> back;
    ASSERT_TRUE(wait_for(
        [&] {
            auto h = health(run);
            if (h.ok() && h->ok && h->report.opencode && h->report.opencode->pid != first.pid) back = *h;
            return back.has_value();
        },
        20s))
        << output(run);
    EXPECT_EQ(back->report.opencode->port, first.port) << "Lanterna keeps talking to the same address";
    EXPECT_EQ(testing::engines_of(engine_bin.string()).size(), 1u);
}

// Two start failures: a missing binary, and an engine that exits with status 3 at once. Each must
// show as a health error that begins with the expected text, with ok false and no engine entry,
// and the same text must reach the daemon's output; shutdown must still exit 0.
TEST_F(DaemonProgramTest, EngineThatCannotStartIsReportedNotWaitedFor) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string error_start;
    };
    const Case cases[] = {
        {"missing binary", [&] { std::filesystem::remove(engine_bin); },
         "Failed to start opencode (" + engine_bin.string() + "): "},
        {"exits at once",
         [&] {
             testing::write_text(engine_bin, testing::kDaemonFakeEngine);
             std::filesystem::permissions(engine_bin, std::filesystem::perms(0755));
             set_env("FAKE_ENGINE_MODE", "exit");
         },
         "opencode exited 3 times in a row before it answered its health; last with exit status 3: fake engine: "
         "refusing to start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases run in order and share the folder, so the second one rewrites the script that
        // the first removed.
        c.arrange();
        auto& run = start_daemon();
        std::optional<OrchestratorHealth> failed;
        ASSERT_TRUE(wait_for(
            [&] {
                auto h = health(run);
                if (h.ok() && h->error) failed = *h;
                return failed.has_value();
            },
            20s));
        EXPECT_FALSE(failed->ok);
        EXPECT_FALSE(failed->report.opencode);
        EXPECT_TRUE(starts_with(*failed->error, c.error_start)) << *failed->error;
        std::string printed;
        // output() returns only what arrived since its last call, so the text is gathered across
        // polls.
        EXPECT_TRUE(wait_for([&] {
            printed += output(run);
            return printed.find(*failed->error) != std::string::npos;
        })) << "the reason is in the daemon's output too: "
            << printed;
        ASSERT_TRUE(orchestrator_request_shutdown(run.endpoint()).ok());
        EXPECT_EQ(wait_exit(run), 0);
    }
}

}  // namespace
}  // namespace lanterna
