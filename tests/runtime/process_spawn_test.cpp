// The child-process layer: argument vectors without a shell, environment overlay, working directory, the event
// stream, process-group stop, and the run-to-completion helper.
#include <gtest/gtest.h>

#include "core/text.h"
#include "platform/process.h"
#include "runtime/support/fake_program.h"

namespace lanterna {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_text;
using testing::proc::process_alive;
using testing::proc::read_pid;
using testing::proc::wait_until;
using testing::proc::write_script;

// Each test gets the temporary root and set_env from TempEnvTest; the class adds nothing of its
// own.
class ProcessTest : public testing::TempEnvTest {};

// One child's event stream folded into plain values: both output streams concatenated in arrival
// order, the last Error text, and the fields of the Terminated event, which stay empty if no
// Terminated event arrived.
struct Collected {
    std::string out, err, error;
    std::optional<int> exit_code, signal;
    bool terminated = false;
};

// Blocks until next() returns nothing, so it returns only once the stream has ended; an Error
// event overwrites any earlier one instead of appending.
Collected collect(const ProcessEvents& events) {
    Collected c;
    while (auto e = events.next()) {
        switch (e->kind) {
            case ProcessEventKind::Stdout: c.out += e->data; break;
            case ProcessEventKind::Stderr: c.err += e->data; break;
            case ProcessEventKind::Error: c.error = e->data; break;
            case ProcessEventKind::Terminated:
                c.terminated = true;
                c.exit_code = e->exit_code;
                c.signal = e->signal;
                break;
        }
    }
    return c;
}

TEST_F(ProcessTest, ArgumentsReachTheChildVerbatimWithoutAShell) {
    SpawnOptions o;
    o.program = "printf";
    // printf reuses the "%s|" format for each of the five remaining arguments, so any shell
    // expansion of $HOME, the ';' or the '*' would show up as different text in the output.
    o.args = {"%s|", "two words", "$HOME", "; rm -rf /", "*", "'quoted'"};
    auto spawned = spawn_process(o);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    auto c = collect(spawned->events);
    EXPECT_EQ(c.out, "two words|$HOME|; rm -rf /|*|'quoted'|");
    EXPECT_EQ(c.exit_code, 0);
    // After the stream has been drained, the child handle already reports that it exited.
    EXPECT_TRUE(spawned->child.exited());
}

// The overlay is applied to the inherited environment: nullopt removes a variable, and
// ${VAR-unset} prints "unset" only when the variable is absent, not when it is empty.
TEST_F(ProcessTest, EnvironmentOverlaySetsReplacesAndRemoves) {
    set_env("LANTERNA_KEEP", "kept");
    set_env("LANTERNA_DROP", "dropped");
    set_env("LANTERNA_REPLACE", "old");
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "echo \"${LANTERNA_KEEP}|${LANTERNA_DROP-unset}|${LANTERNA_REPLACE}|${LANTERNA_NEW}\""};
    // Entries are taken in order, so the later LANTERNA_REPLACE ("second") wins over "first", as
    // the expected output shows.
    o.env = {{"LANTERNA_DROP", std::nullopt},
             {"LANTERNA_REPLACE", "first"},
             {"LANTERNA_NEW", "new"},
             {"LANTERNA_REPLACE", "second"}};
    auto spawned = spawn_process(o);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    EXPECT_EQ(collect(spawned->events).out, "kept|unset|second|new\n");
}

TEST_F(ProcessTest, WorkingDirectoryAndProgramLookupOnTheChildsPath) {
    fs::create_directories(root / "work");
    write_script(root / "bin" / "lanterna-fake-tool", "pwd");
    SpawnOptions o;
    o.program = "lanterna-fake-tool";
    // The program name is looked up on the PATH given in the overlay, not on the test's own PATH,
    // which does not contain root/bin.
    o.env = {{"PATH", (root / "bin").string() + ":/usr/bin:/bin"}};
    o.cwd = root / "work";
    auto spawned = spawn_process(o);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    // The canonical form is compared so that symlinks in the temporary root's path do not cause a
    // mismatch with what pwd prints.
    EXPECT_EQ(collect(spawned->events).out, fs::canonical(root / "work").string() + "\n");
}

// A relative path with a slash is resolved against the parent's working directory at spawn time;
// from root/work, bin/lanterna-fake-tool would not exist.
TEST_F(ProcessTest, ARelativeProgramPathIsOursNotTheChilds) {
    fs::create_directories(root / "work");
    write_script(root / "bin" / "lanterna-fake-tool", "echo found");
    auto previous = fs::current_path();
    fs::current_path(root);
    SpawnOptions o;
    o.program = "bin/lanterna-fake-tool";
    o.cwd = root / "work";
    auto spawned = spawn_process(o);
    // The working directory is restored before any ASSERT, so a failing check cannot leave the
    // test process running in root.
    fs::current_path(previous);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    EXPECT_EQ(collect(spawned->events).out, "found\n");
}

// Failures come back as the system's error text, checked by prefix only; a missing working
// directory fails the spawn itself instead of producing a child that exits.
TEST_F(ProcessTest, SpawnFailuresAreTheSystemsWords) {
    struct Case {
        const char* name;
        std::string program;
        std::optional<fs::path> cwd;
        const char* expected_prefix;
    };
    // A plain data file with no execute permission, which the spawn must refuse with "Permission
    // denied".
    write_text(root / "not-executable", "data");
    std::vector<Case> cases = {
        {"missing program", (root / "missing").string(), std::nullopt, "No such file or directory"},
        {"name not on PATH", "lanterna-no-such-program", std::nullopt, "No such file or directory"},
        {"not executable", (root / "not-executable").string(), std::nullopt, "Permission denied"},
        {"missing working directory", "/bin/true", root / "nowhere", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SpawnOptions o;
        o.program = c.program;
        o.cwd = c.cwd;
        auto spawned = spawn_process(o);
        ASSERT_FALSE(spawned.ok()) << c.name;
        EXPECT_TRUE(starts_with(spawned.error(), c.expected_prefix)) << c.name << ": " << spawned.error();
    }
}

TEST_F(ProcessTest, TerminationCarriesExitCodeOrSignal) {
    struct Case {
        const char* script;
        std::optional<int> exit_code;
        std::optional<int> signal;
    };
    std::vector<Case> cases = {{"exit 0", 0, std::nullopt},
                               {"echo out; echo err >&2; exit 3", 3, std::nullopt},
                               {"kill -9 $$", std::nullopt, 9}};
    for (const auto& c : cases) {
        SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", c.script};
        auto spawned = spawn_process(o);
        ASSERT_TRUE(spawned.ok());
        auto got = collect(spawned->events);
        EXPECT_TRUE(got.terminated) << c.script;
        EXPECT_EQ(got.exit_code, c.exit_code) << c.script;
        EXPECT_EQ(got.signal, c.signal) << c.script;
        // Once Terminated has been read the stream is ended, and a further next() returns nothing
        // instead of blocking.
        EXPECT_TRUE(spawned->events.ended());
        EXPECT_FALSE(spawned->events.next().has_value()) << "nothing after the final event";
    }
}

TEST_F(ProcessTest, BothStreamsAreDrainedSoAChildFillingOnePipeNeverBlocks) {
    // 4 MiB on standard error before a single byte on standard output: a reader that waited on standard
    // output alone would leave the child stuck on a full pipe forever.
    SpawnOptions o;
    o.program = "/bin/sh";
    // 4194304 bytes is 4 × 1024 × 1024; tr turns each zero byte into 'e' on standard error, then
    // into 'o' on standard output.
    o.args = {"-c", "head -c 4194304 /dev/zero | tr '\\0' e >&2; head -c 4194304 /dev/zero | tr '\\0' o"};
    auto spawned = spawn_process(o);
    ASSERT_TRUE(spawned.ok());
    auto c = collect(spawned->events);
    EXPECT_EQ(c.err.size(), 4194304u);
    EXPECT_EQ(c.out.size(), 4194304u);
    // Standard output must consist only of 'o' bytes, so nothing from standard error was mixed
    // into it.
    EXPECT_EQ(c.out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(c.exit_code, 0);
}

TEST_F(ProcessTest, ChunksNeverSplitAUtf8Character) {
    // 300000 three-byte characters: reads of any size would cut some of them without the reader's care.
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {
        "-c",
        "i=0; while [ $i -lt 3000 ]; do printf '灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯灯'; i=$((i+1)); done; printf '\\342\\201'"};
    auto spawned = spawn_process(o);
    ASSERT_TRUE(spawned.ok());
    std::vector<std::string> chunks;
    while (auto e = spawned->events.next())
        if (e->kind == ProcessEventKind::Stdout) chunks.push_back(e->data);
    // At least two chunks are needed, otherwise there is no boundary between chunks to check.
    ASSERT_GT(chunks.size(), 1u);
    // Every chunk but the last must come through to_valid_utf8 unchanged; the last one is left out
    // because it ends in the deliberately incomplete bytes.
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i)
        EXPECT_EQ(to_valid_utf8(chunks[i]), chunks[i]) << "chunk " << i << " splits a character";
    // A cut sequence at the very end is still delivered, as it was written.
    EXPECT_TRUE(ends_with(chunks.back(), "\342\201"));
}

TEST_F(ProcessTest, StopEndsTheWholeProcessGroup) {
    struct Case {
        const char* name;
        std::string script;
    };
    // The second grandchild ignores SIGTERM, so only the SIGKILL that follows the leader's end reaches it.
    std::vector<Case> cases = {
        {"grandchild", "sleep 1000 & echo $! > \"$1/grandchild.pid\"; wait"},
        {"grandchild ignoring SIGTERM", "(trap '' TERM; exec sleep 1000) & echo $! > \"$1/grandchild.pid\"; wait"},
    };
    for (const auto& c : cases) {
        // A pid file left by the previous case would satisfy wait_until at once with a process
        // that is already dead.
        fs::remove(root / "grandchild.pid");
        SpawnOptions o;
        o.program = "/bin/sh";
        // Arguments after the script become $0 and $1 of sh -c, so the script writes its pid file
        // into root through "$1".
        o.args = {"-c", c.script, "sh", root.string()};
        auto spawned = spawn_process(o);
        ASSERT_TRUE(spawned.ok());
        ASSERT_TRUE(wait_until([&] { return read_pid(root / "grandchild.pid") > 0; })) << c.name;
        int grandchild = read_pid(root / "grandchild.pid");
        int leader = spawned->child.pid();
        ASSERT_TRUE(process_alive(grandchild));

        // The 200ms is the grace period passed to kill; the case passes only if both the leader
        // and the grandchild are gone within 5 seconds.
        ASSERT_TRUE(spawned->child.kill(200ms).ok()) << c.name;
        auto got = collect(spawned->events);
        EXPECT_TRUE(got.signal.has_value()) << c.name;
        EXPECT_TRUE(wait_until([&] { return !process_alive(grandchild) && !process_alive(leader); }, 5s)) << c.name;
    }
}

TEST_F(ProcessTest, PendingStopsAreFinishedAtExit) {
    // A child that ignores SIGTERM would outlive us if the delayed SIGKILL never ran.
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
    auto spawned = spawn_process(o);
    ASSERT_TRUE(spawned.ok());
    // Waiting for the "ready" line means the TERM trap is in place before the stop begins; an
    // earlier SIGTERM would end the shell by SIGTERM instead of SIGKILL.
    ASSERT_TRUE(spawned->events.next().has_value());
    // With a one-hour grace period the SIGKILL is left pending; finish_pending_stops sends it now,
    // which is why the child ends by SIGKILL.
    ASSERT_TRUE(spawned->child.kill(std::chrono::hours(1)).ok());
    finish_pending_stops(100ms);
    auto got = collect(spawned->events);
    EXPECT_EQ(got.signal, SIGKILL);
}

TEST_F(ProcessTest, KillAfterTheChildEndedReportsIt) {
    SpawnOptions o;
    o.program = "/bin/true";
    auto spawned = spawn_process(o);
    ASSERT_TRUE(spawned.ok());
    collect(spawned->events);
    // Once the child's end has been collected, kill returns an error result instead of signalling
    // anything.
    EXPECT_FALSE(spawned->child.kill().ok());
}

TEST_F(ProcessTest, AGrandchildHoldingThePipeDoesNotHideTheEnd) {
    // The child leaves a background writer behind that keeps standard output open; the end of the child must
    // still be reported at once, with what the child itself printed.
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "echo started; (sleep 30; echo late) & echo $! > \"$1/bg.pid\"; exit 4", "sh", root.string()};
    auto spawned = spawn_process(o);
    ASSERT_TRUE(spawned.ok());
    auto c = collect(spawned->events);
    // The exit code and "started" arrive even though the background subshell still holds standard
    // output open, and its later "late" is never part of the output.
    EXPECT_EQ(c.exit_code, 4);
    EXPECT_EQ(c.out, "started\n");
    // kill(0) would signal our own process group: only a real pid is signalled.
    if (int bg = read_pid(root / "bg.pid"); bg > 1) ::kill(bg, SIGKILL);
}

// run_process returns the exit code and both streams in full; on time-out it reports timed_out
// with no exit code, keeps the output read so far, and stops the process group.
TEST_F(ProcessTest, RunToCompletionCollectsOutputAndStopsOnTimeOut) {
    SpawnOptions ok;
    ok.program = "/bin/sh";
    ok.args = {"-c", "echo out; echo err >&2; exit 2"};
    auto done = run_process(ok, 10s);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done->exit_code, 2);
    EXPECT_EQ(done->stdout_bytes, "out\n");
    EXPECT_EQ(done->stderr_bytes, "err\n");
    EXPECT_FALSE(done->timed_out);

    SpawnOptions slow;
    slow.program = "/bin/sh";
    // The background sleeper's pid is recorded so the test can check that the time-out stopped the
    // whole group, not only the shell.
    slow.args = {"-c", "echo before; sleep 1000 & echo $! > \"$1/sleeper.pid\"; wait", "sh", root.string()};
    auto stopped = run_process(slow, 300ms);
    ASSERT_TRUE(stopped.ok());
    EXPECT_TRUE(stopped->timed_out);
    EXPECT_FALSE(stopped->exit_code.has_value());
    EXPECT_EQ(stopped->stdout_bytes, "before\n");
    int sleeper = read_pid(root / "sleeper.pid");
    EXPECT_TRUE(wait_until([&] { return !process_alive(sleeper); }, 5s));

    SpawnOptions missing;
    missing.program = (root / "missing").string();
    // A program that cannot be spawned makes run_process return an error result instead of a
    // result with an exit code.
    EXPECT_FALSE(run_process(missing).ok());
}

// The limit is counted in characters, not bytes: 7990 'a' plus 11 'é' is 8001 characters, so one
// 'a' is dropped, leaving 7989 one-byte and 22 bytes of two-byte characters.
TEST_F(ProcessTest, CapturedOutputKeepsTheLast8000Characters) {
    // The capture starts empty and becomes engaged with the first append.
    std::optional<std::string> captured;
    append_captured(captured, std::string(7990, 'a'));
    append_captured(captured, "ééééééééééé");  // 11 two-byte characters
    ASSERT_TRUE(captured);
    EXPECT_EQ(char_count(*captured), 8000u);
    EXPECT_TRUE(starts_with(*captured, "aaaaaaaaa"));
    EXPECT_TRUE(ends_with(*captured, "ééééééééééé"));
    EXPECT_EQ(captured->size(), 7989u + 22u);

    std::optional<std::string> invalid;
    append_captured(invalid, "ok\xff");
    // The invalid 0xff byte is replaced by U+FFFD, encoded in UTF-8 as EF BF BD.
    EXPECT_EQ(*invalid, "ok\xEF\xBF\xBD") << "decoded lossily";
}

}  // namespace
}  // namespace lanterna
