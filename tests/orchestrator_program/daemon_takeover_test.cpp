// A daemon killed outright leaves its engine behind; the next daemon for the same data directory ends it, and
// only it: a process that merely has the recorded number is left alone.
#include <gtest/gtest.h>
#include <signal.h>

#include "core/files.h"
#include "orchestrator_program/daemon_fixture.h"
#include "quillion-orchestrator/daemon.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
using namespace orchestrator_program;

using testing::alive;
using testing::wait_for;

class DaemonTakeoverTest : public testing::DaemonTest {};

TEST_F(DaemonTakeoverTest, NewDaemonAfterAKilledOneLeavesExactlyOneEngine) {
    auto& first = start_daemon();
    auto ready = wait_healthy(first);
    ASSERT_TRUE(ready) << output(first);
    int old_engine = static_cast<int>(ready->report.opencode->pid);
    ::kill(first.pid(), SIGKILL);
    ASSERT_EQ(wait_exit(first), std::nullopt);
    ASSERT_TRUE(alive(old_engine)) << "the engine outlives a killed daemon";

    auto& second = start_daemon();
    auto again = wait_healthy(second);
    ASSERT_TRUE(again) << output(second);
    EXPECT_FALSE(alive(old_engine));
    EXPECT_NE(static_cast<int>(again->report.opencode->pid), old_engine);
    EXPECT_EQ(testing::engines_of(engine_bin.string()),
              std::vector<int>{static_cast<int>(again->report.opencode->pid)});
    EXPECT_NE(output(second).find("ended the engine a previous daemon left running"), std::string::npos);
}

TEST_F(DaemonTakeoverTest, DaemonStillRunningIsAskedToGoFirst) {
    auto& first = start_daemon();
    auto ready = wait_healthy(first);
    ASSERT_TRUE(ready) << output(first);
    int old_engine = static_cast<int>(ready->report.opencode->pid);
    // The new daemon has a secret of its own; it reaches the old one with the secret the old one left in its file.
    set_env(kOrchestratorTokenEnv, random_hex(64));
    auto& second = start_daemon();
    std::string said;
    std::optional<int> code;
    wait_for([&] {
        while (auto event = first.process.events.next_for(0ms)) {
            said += event->data;
            if (event->kind == ProcessEventKind::Terminated) code = event->exit_code;
        }
        return code.has_value();
    });
    EXPECT_EQ(code, 0) << "the first daemon shut down cleanly";
    EXPECT_EQ(said.find("stopping on signal"), std::string::npos) << "asked through its API, not signalled: " << said;
    EXPECT_FALSE(alive(old_engine));
    auto again = wait_healthy(second);
    ASSERT_TRUE(again);
    EXPECT_EQ(testing::engines_of(engine_bin.string()).size(), 1u);
}

// Records that name a live process which is not the recorded one: its number reused (another start time), or the
// same number and start time but another program. Neither may be touched.
TEST_F(DaemonTakeoverTest, UnrelatedProcessWithARecordedPidIsLeftAlone) {
    SpawnOptions sleeper;
    // A shell that stays (a command follows the sleep) and names the case's folder.
    sleeper.program = "sh";
    sleeper.args = {"-c", "sleep 60; :", root.string()};
    auto spawned = spawn_process(sleeper);
    ASSERT_TRUE(spawned.ok());
    int pid = spawned->child.pid();
    // Read it once it runs the shell: just after the spawn it may still show the test's own command line.
    std::optional<platform::ProcessIdentity> identity;
    ASSERT_TRUE(wait_for(
        [&] {
            identity = platform::process_identity(pid);
            return identity && identity->command_line.size() == 4 && identity->command_line[2] == "sleep 60; :";
        },
        5s));

    auto reused = *identity;
    reused.start_ticks += 1;
    auto other_program = *identity;
    other_program.command_line = {"opencode", "serve"};
    for (const auto& recorded : {reused, other_program}) {
        RecordedProcesses previous;
        previous.engine = recorded;
        previous.daemon = recorded;
        EXPECT_TRUE(end_previous_run(previous, 1).empty());
        EXPECT_TRUE(alive(pid));
    }
    // The real record ends it, with its group.
    RecordedProcesses previous;
    previous.engine = *identity;
    auto lines = end_previous_run(previous, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(wait_for([&] { return !alive(pid); }, 5s));
}

TEST_F(DaemonTakeoverTest, DamagedStateFileStartsEmpty) {
    for (const char* text : {"", "{", "[]", R"({"workspaces": 7, "processes": {"engine": {"pid": "x"}}})"}) {
        SCOPED_TRACE(text);
        testing::write_text(data_dir() / kOrchestratorStateFileName, text);
        auto& run = start_daemon();
        auto list = call_json("GET", run.base_url + "/workspaces");
        EXPECT_EQ(list["workspaces"], Json::array());
        EXPECT_TRUE(list["activeId"].is_null());
        call("POST", run.base_url + "/shutdown");
        EXPECT_EQ(wait_exit(run), 0);
    }
}

}  // namespace
}  // namespace lanterna
