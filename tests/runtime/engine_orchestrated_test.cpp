// The engine under the orchestrator runtime: the real daemon program, running a stand-in engine.
#include <gtest/gtest.h>

#include "core/text.h"
#include "engine/engine_manager.h"
#include "orchestrator/orchestrator_manager.h"
#include "orchestrator_program/daemon_fixture.h"
#include "runtime/sidecar_test_fakes.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

// Runs EngineManager with the Orchestrator runtime against the installed quillion-orchestrator
// program, using a script from kDaemonFakeEngine as the opencode binary. SetUp installs the
// program and sets its start time-out. It also sets the log file the script writes each run into,
// and clears FAKE_ENGINE_MODE so each test picks its own mode. One test starts the engine, checks
// the record against the logged run, reads info through the daemon and stops. The other makes the
// engine exit and checks that the daemon's reason reaches the start error.
class EngineOrchestratedTest : public testing::SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        testing::install_real_sidecar(root, "quillion-orchestrator");
        // Ten seconds for the daemon's start.
        set_env("QUILLION_ORCHESTRATOR_START_TIMEOUT_MS", "10000");
        set_env("FAKE_ENGINE_LOG", (root / "engine.log").string());
        set_env("FAKE_ENGINE_MODE", std::nullopt);
    }
};

TEST_F(EngineOrchestratedTest, StartReportsTheEngineTheDaemonRunsAndStopEndsIt) {
    EngineManager engine;
    OrchestratorManager orchestrator;
    auto bin = testing::write_script(root / "bin" / "opencode", testing::kDaemonFakeEngine);
    EngineStartRequest r;
    r.project_dir = (root / "project").string();
    r.opencode_bin_path = bin.string();
    r.runtime = EngineRuntime::Orchestrator;
    // Only the orchestrator slot is filled; the other two stay null in both tests.
    auto started = engine.start(r, {&orchestrator, nullptr, nullptr});
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(started->running);
    EXPECT_EQ(started->runtime, EngineRuntime::Orchestrator);
    ASSERT_TRUE(started->port);
    // The base URL is built on loopback from the port the start reports.
    EXPECT_EQ(started->base_url, "http://127.0.0.1:" + std::to_string(*started->port));
    ASSERT_TRUE(started->pid);
    EXPECT_TRUE(testing::alive(static_cast<int>(*started->pid)));
    EXPECT_EQ(started->project_dir, r.project_dir);
    // The start generates a password of 512 characters.
    EXPECT_EQ(started->opencode_password->size(), 512u);
    EXPECT_FALSE(started->last_stdout || started->last_stderr);

    // The daemon ran the engine binary in the project on the chosen port, with the start's credentials.
    auto runs = testing::read_fake_log(root / "engine.log");
    ASSERT_EQ(runs.size(), 1u);
    // The run the script logged carries the same pid that the start reported.
    EXPECT_EQ(runs[0]["start"], *started->pid);
    auto argv = runs[0]["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(argv, (std::vector<std::string>{"serve", "--hostname", "127.0.0.1", "--port",
                                              std::to_string(*started->port), "--cors", "*"}));
    EXPECT_EQ(runs[0]["cwd"], r.project_dir);
    EXPECT_EQ(runs[0]["env"]["OPENCODE_SERVER_USERNAME"], *started->opencode_username);
    EXPECT_EQ(runs[0]["env"]["OPENCODE_SERVER_PASSWORD"], *started->opencode_password);

    // Information under the orchestrator comes from the daemon.
    auto info = engine.info(&orchestrator);
    EXPECT_TRUE(info.running);
    EXPECT_EQ(info.runtime, EngineRuntime::Orchestrator);
    EXPECT_EQ(info.port, started->port);
    EXPECT_EQ(info.pid, started->pid);
    EXPECT_EQ(info.opencode_username, started->opencode_username);

    auto stopped = engine.stop_all({&orchestrator, nullptr, nullptr});
    EXPECT_FALSE(stopped.running);
    // After stop_all, the record falls back to the Direct runtime with no port.
    EXPECT_EQ(stopped.runtime, EngineRuntime::Direct);
    EXPECT_FALSE(stopped.port);
    // Waits up to 10 s for the engine process to disappear.
    EXPECT_TRUE(testing::wait_for([&] { return !testing::alive(static_cast<int>(*started->pid)); }, 10s))
        << "the daemon took its engine along";
}

TEST_F(EngineOrchestratedTest, EngineThatCannotStartFailsTheStartWithTheDaemonsReason) {
    EngineManager engine;
    OrchestratorManager orchestrator;
    // A long time-out, so the start fails on the engine's repeated exits rather than on the wait.
    set_env("QUILLION_ORCHESTRATOR_START_TIMEOUT_MS", "60000");
    set_env("FAKE_ENGINE_MODE", "exit");
    auto bin = testing::write_script(root / "bin" / "opencode", testing::kDaemonFakeEngine);
    EngineStartRequest r;
    r.project_dir = (root / "project").string();
    r.opencode_bin_path = bin.string();
    r.runtime = EngineRuntime::Orchestrator;
    auto started = engine.start(r, {&orchestrator, nullptr, nullptr});
    ASSERT_FALSE(started.ok());
    // The message gives the milliseconds waited, then the daemon's reason.
    EXPECT_TRUE(starts_with(started.error(), "Failed to start orchestrator (waited ")) << started.error();
    EXPECT_NE(started.error().find("ms): opencode exited 3 times in a row before it answered its health"),
              std::string::npos)
        << started.error();
    EXPECT_FALSE(engine.info(&orchestrator).running);
    // Called even after the failure, so nothing the failed start left behind outlives the test.
    engine.stop_all({&orchestrator, nullptr, nullptr});
}

}  // namespace
}  // namespace lanterna
