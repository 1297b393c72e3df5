// The daemon with the real `opencode` engine. Needs LANTERNA_TEST_ENGINE (scripts/install-test-engine.sh).
#include <gtest/gtest.h>
#include <signal.h>

#include "orchestrator/orchestrator_client.h"
#include "orchestrator_program/daemon_fixture.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
using testing::alive;

// Replaces the fixture's engine with the real binary. engine_bin is assigned after
// DaemonTest::SetUp, so the base setup cannot overwrite the real path.
class DaemonRealEngineTest : public testing::DaemonTest {
protected:
    void SetUp() override {
        std::string real_engine;
        LANTERNA_REQUIRE_TEST_ENGINE(real_engine);
        DaemonTest::SetUp();
        engine_bin = real_engine;
    }

    // Real engines serving this case's folder (other cases may run the same binary elsewhere).
    std::vector<int> engines_here() {
        std::vector<int> out;
        for (int pid : testing::engines_of(engine_bin.string())) {
            std::error_code ec;
            // /proc/<pid>/cwd names each process's working directory, so only engines started in
            // this case's folder match. If the process is gone, the error_code overload returns an
            // empty path, which never equals workdir().
            if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec) == workdir())
                out.push_back(pid);
        }
        return out;
    }
};

TEST_F(DaemonRealEngineTest, RunsTheEngineAndANewDaemonEndsTheOneAKilledDaemonLeft) {
    auto& first = start_daemon();
    auto ready = wait_healthy(first, 120s);
    ASSERT_TRUE(ready) << output(first);
    EXPECT_EQ(ready->report.cli_version, "1.14.34");
    int old_engine = static_cast<int>(ready->report.opencode->pid);
    EXPECT_EQ(engines_here(), std::vector<int>{old_engine});

    ::kill(first.pid(), SIGKILL);
    ASSERT_EQ(wait_exit(first), std::nullopt);
    ASSERT_TRUE(alive(old_engine));
    auto& second = start_daemon();
    auto again = wait_healthy(second, 120s);
    ASSERT_TRUE(again) << output(second);
    // The second daemon must end the orphaned engine before it reports healthy.
    EXPECT_FALSE(alive(old_engine));
    int engine = static_cast<int>(again->report.opencode->pid);
    EXPECT_EQ(engines_here(), std::vector<int>{engine});

    // A shutdown asked for through the API must take the engine down with the daemon.
    ASSERT_TRUE(orchestrator_request_shutdown(second.endpoint()).ok());
    EXPECT_EQ(wait_exit(second), 0);
    EXPECT_FALSE(alive(engine));
    EXPECT_TRUE(engines_here().empty());
}

}  // namespace
}  // namespace lanterna
