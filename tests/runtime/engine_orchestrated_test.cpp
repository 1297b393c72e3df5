// The engine under the orchestrator runtime, with the stand-in daemon of the sidecar tests.
#include <gtest/gtest.h>

#include "engine/engine_manager.h"
#include "orchestrator/orchestrator_manager.h"
#include "runtime/sidecar_test_fakes.h"
#include "runtime/support/fake_program.h"

namespace lanterna {
namespace {

class EngineOrchestratedTest : public testing::SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        testing::write_fake_sidecar(root, "quillion-orchestrator", testing::kFakeOrchestrator);
        set_env("QUILLION_ORCHESTRATOR_START_TIMEOUT_MS", "10000");
    }
};

TEST_F(EngineOrchestratedTest, StartReportsTheEngineTheDaemonRunsAndStopEndsIt) {
    EngineManager engine;
    OrchestratorManager orchestrator;
    auto bin = testing::proc::write_script(root / "bin" / "opencode", "exit 0");
    EngineStartRequest r;
    r.project_dir = (root / "project").string();
    r.opencode_bin_path = bin.string();
    r.runtime = EngineRuntime::Orchestrator;
    auto started = engine.start(r, {&orchestrator, nullptr, nullptr});
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(started->running);
    EXPECT_EQ(started->runtime, EngineRuntime::Orchestrator);
    ASSERT_TRUE(started->port);
    EXPECT_EQ(started->base_url, "http://127.0.0.1:" + std::to_string(*started->port));
    EXPECT_EQ(started->pid, 4242);
    EXPECT_EQ(started->project_dir, r.project_dir);
    EXPECT_EQ(started->opencode_password->size(), 512u);
    EXPECT_FALSE(started->last_stdout || started->last_stderr);

    // The daemon was given the engine binary, the project and the credentials.
    auto runs = testing::read_fake_log(log_path());
    ASSERT_FALSE(runs.empty());
    auto argv = runs[0]["argv"].get<std::vector<std::string>>();
    auto arg_after = [&](const std::string& name) {
        auto it = std::find(argv.begin(), argv.end(), name);
        return it != argv.end() && it + 1 != argv.end() ? *(it + 1) : std::string();
    };
    EXPECT_EQ(arg_after("--opencode-bin"), bin.string());
    EXPECT_EQ(arg_after("--opencode-workdir"), r.project_dir);
    EXPECT_EQ(arg_after("--opencode-port"), std::to_string(*started->port));
    EXPECT_EQ(runs[0]["env"]["QUILLION_OPENCODE_PASSWORD"], *started->opencode_password);

    // Information under the orchestrator comes from the daemon.
    auto info = engine.info(&orchestrator);
    EXPECT_TRUE(info.running);
    EXPECT_EQ(info.runtime, EngineRuntime::Orchestrator);
    EXPECT_EQ(info.port, started->port);
    EXPECT_EQ(info.pid, 4242);
    EXPECT_EQ(info.opencode_username, started->opencode_username);

    auto stopped = engine.stop_all({&orchestrator, nullptr, nullptr});
    EXPECT_FALSE(stopped.running);
    EXPECT_EQ(stopped.runtime, EngineRuntime::Direct);
    EXPECT_FALSE(stopped.port);
}

}  // namespace
}  // namespace lanterna
