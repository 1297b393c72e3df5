// The supervision block every child is held through: captured output, a stale child's events, restarts after a
// crash and a stop while a restart waits. Children are small shell scripts.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "runtime/support/fake_program.h"
#include "supervision/supervised_process.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
using testing::proc::wait_until;

// Runs the script through /bin/sh -c. A failed spawn is recorded as a test failure, with the spawn
// error, before the value is taken.
SpawnedProcess run_sh(const std::string& script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    auto spawned = spawn_process(options);
    EXPECT_TRUE(spawned.ok()) << spawned.error();
    return std::move(spawned).value();
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). For "\xC3\xA9" the lead byte
// 0xC3 masks to 0xC0 and counts, while 0xA9 masks to 0x80 and does not, which gives 1.
std::size_t char_count(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string repeat(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// Records every scheduled delay and counts restarts that began.
struct RestartLog {
    std::mutex mutex;
    std::vector<std::int64_t> delays;
    std::atomic<int> began{0};

    // Both hooks capture this, so the log must outlive any process that holds the returned tuning.
    // The recorded delays are the policy's unscaled values: the crash test runs at scale 0.001 and
    // still sees 1000, 2000 and so on.
    RestartTuning tuning(double scale) {
        RestartTuning t;
        t.time_scale = scale;
        t.on_restart_scheduled = [this](std::chrono::milliseconds d) {
            std::lock_guard lock(mutex);
            delays.push_back(d.count());
        };
        t.on_restart_began = [this] { ++began; };
        return t;
    }
    // Copies the delays under the lock, so a hook can append while the test reads.
    std::vector<std::int64_t> seen() {
        std::lock_guard lock(mutex);
        return delays;
    }
};

class SupervisedProcessTest : public testing::TempEnvTest {};

TEST_F(SupervisedProcessTest, CapturedOutputKeepsTheLast8000CharactersOnABoundary) {
    struct Case {
        const char* name;
        std::string unit;  // printed many times, after a leading marker
        std::size_t times;
        bool to_stderr;
        std::size_t expected_chars;
    };
    // Each expected count includes the leading "M". The first case is 20 + 1 = 21 characters,
    // under the limit. The others hold 9001 or 8101 characters and must come back as exactly the
    // last 8000 whole characters.
    const Case cases[] = {
        {"short output is kept whole", "ab", 10, false, 21},
        {"ascii cut to its tail", "a", 9000, false, 8000},
        {"two-byte characters", "\xC3\xA9", 8100, false, 8000},
        {"four-byte characters on standard error", "\xF0\x9F\x98\x80", 8100, true, 8000},
    };
    for (const auto& c : cases) {
        auto file = root / "out.txt";
        testing::write_text(file, "M" + repeat(c.unit, c.times));
        SupervisedProcess process;
        // The same file is printed to standard output, or with >&2 to standard error, so one
        // capture path is checked for both streams.
        process.adopt(run_sh(std::string("cat '") + file.string() + "'" + (c.to_stderr ? " >&2" : "") + "; exit 0"));
        ASSERT_TRUE(process.wait_for_end(10s)) << c.name;
        auto snap = process.snapshot();
        const auto& captured = c.to_stderr ? snap.last_stderr : snap.last_stdout;
        ASSERT_TRUE(captured) << c.name;
        EXPECT_EQ(char_count(*captured), c.expected_chars) << c.name;
        // A tail cut inside a multibyte character would be changed by to_valid_utf8, so equality
        // shows the cut fell on a character boundary.
        EXPECT_EQ(to_valid_utf8(*captured), *captured) << c.name << ": cut inside a character";
        std::string whole = "M" + repeat(c.unit, c.times);
        // The captured text must be a suffix of what was printed, not some other 8000-character
        // slice.
        EXPECT_TRUE(whole.size() >= captured->size() &&
                    whole.compare(whole.size() - captured->size(), std::string::npos, *captured) == 0)
            << c.name << ": not the tail";
        EXPECT_FALSE(snap.running) << c.name;
    }
}

TEST_F(SupervisedProcessTest, EndOfAChildAndTheExitMessage) {
    SupervisionHooks hooks;
    hooks.exit_message = [](int code) { return "Child exited (code " + std::to_string(code) + ")."; };
    SupervisedProcess process(hooks);
    // The startup output passed to adopt is placed before the child's own standard output in both
    // the tail and the snapshot.
    process.adopt(run_sh("echo out; echo err >&2; exit 3"), "before\n");
    auto ended = process.wait_for_end(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 3);
    EXPECT_EQ(ended->stdout_tail, "before\nout\n") << "the startup output comes first";
    EXPECT_EQ(ended->stderr_tail, "err\n");
    auto snap = process.snapshot();
    EXPECT_EQ(snap.last_stdout, "before\nout\n");
    // With exit code 3, last_stderr holds the exit message instead of "err\n", while stderr_tail
    // keeps the raw text.
    EXPECT_EQ(snap.last_stderr, "Child exited (code 3).") << "an exit code replaces the error output";

    // Ended by a signal: no exit code, so the error output stays.
    process.adopt(run_sh("echo still >&2; exec sleep 1000"));
    // The kill waits until the child's error output has been captured, so the later check has
    // something to keep.
    ASSERT_TRUE(wait_until([&] { return process.captured().last_stderr == std::optional<std::string>("still\n"); }));
    EXPECT_FALSE(process.wait_for_end(100ms)) << "still running";
    auto pid = process.snapshot().pid;
    ASSERT_TRUE(pid);
    ::kill(-static_cast<pid_t>(*pid), SIGKILL);
    auto killed = process.wait_for_end(10s);
    ASSERT_TRUE(killed);
    // A death by signal carries no exit code, so the exit message hook has nothing to format and
    // last_stderr is left alone.
    EXPECT_FALSE(killed->exit_code);
    EXPECT_EQ(process.captured().last_stderr, "still\n");
}

TEST_F(SupervisedProcessTest, AStaleChildsExitLeavesTheNewOneAlone) {
    RestartLog log;
    std::atomic<int> actions{0};
    SupervisionHooks hooks;
    hooks.exit_message = [](int code) { return "exited " + std::to_string(code); };
    hooks.restart_action = [&]() -> std::optional<RestartAction> { return [&] { ++actions; }; };
    SupervisedProcess process(hooks);
    process.set_tuning(log.tuning(0.01));

    auto marker = root / "old-done";
    // The old child outlives its replacement's adoption by 0.3 s. It prints to both streams and
    // exits 1 only after the new child has taken its place.
    process.adopt(run_sh("sleep 0.3; echo old; echo old >&2; touch '" + marker.string() + "'; exit 1"));
    process.adopt(run_sh("echo new; exec sleep 1000"));
    auto fresh_pid = process.snapshot().pid;
    // The marker is touched after both echoes, so once it exists the old child's output has been
    // written. The sleep gives the supervisor time to handle the old child's end before the
    // snapshot.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }));
    std::this_thread::sleep_for(300ms);

    auto snap = process.snapshot();
    EXPECT_TRUE(snap.running);
    EXPECT_EQ(snap.pid, fresh_pid);
    EXPECT_EQ(snap.last_stdout, "new\n");
    EXPECT_FALSE(snap.last_stderr) << "neither the old output nor its exit message";
    // Each part of this block shows that the old child's end was ignored: its output, its exit
    // message, a restart schedule and the restart action.
    EXPECT_TRUE(log.seen().empty()) << "the old crash schedules nothing";
    EXPECT_EQ(actions, 0);
    EXPECT_FALSE(process.policy().pending);
    process.stop();
}

TEST_F(SupervisedProcessTest, CrashesRestartWithThePolicysDelaysUntilTheLimit) {
    RestartLog log;
    std::atomic<int> restarts{0};
    // The restart action needs the process it runs in, and the process is built only after the
    // hooks, so the pointer is filled in afterwards.
    SupervisedProcess* self = nullptr;
    SupervisionHooks hooks;
    hooks.restart_action = [&]() -> std::optional<RestartAction> {
        return [&] {
            ++restarts;
            self->adopt(run_sh("exit 1"));
        };
    };
    SupervisedProcess process(hooks);
    self = &process;
    process.set_tuning(log.tuning(0.001));
    process.adopt(run_sh("exit 1"));

    // The eleventh crash in a row is left standing.
    ASSERT_TRUE(wait_until([&] { return restarts == 10 && process.wait_for_end(10ms).has_value(); }));
    // This leaves room for any further restart to show up. At scale 0.001 the ten scaled delays
    // add up to 1+2+4+8+16+32+60·4 = 303 ms.
    std::this_thread::sleep_for(200ms);
    // Delays double from 1000 ms and stop at a 60000 ms cap: 32000 doubled would be 64000, so
    // 60000 is used instead.
    EXPECT_EQ(log.seen(),
              (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000}));
    EXPECT_EQ(restarts, 10);
    EXPECT_EQ(log.began, 10);
    EXPECT_FALSE(process.policy().pending);
    EXPECT_FALSE(process.snapshot().running);
}

TEST_F(SupervisedProcessTest, WhatDecidesAgainstARestart) {
    struct Case {
        const char* name;
        std::string script;
        bool confirm;     // the crash hook's answer
        bool stop_first;  // a stop was requested before the end
        bool action;      // the owner has something to restart
    };
    const Case cases[] = {
        {"exit code 0", "exit 0", true, false, true},
        {"another instance answers", "exit 1", false, false, true},
        {"stop requested", "exec sleep 1000", true, true, true},
        {"nothing to restart", "exit 1", true, false, false},
    };
    for (const auto& c : cases) {
        RestartLog log;
        std::atomic<int> asked{0};
        SupervisionHooks hooks;
        hooks.confirm_crash = [&] { return c.confirm; };
        hooks.restart_action = [&]() -> std::optional<RestartAction> {
            ++asked;
            if (!c.action) return std::nullopt;
            return [] {};
        };
        SupervisedProcess process(hooks);
        process.set_tuning(log.tuning(0.001));
        process.adopt(run_sh(c.script));
        if (c.stop_first) {
            // begin_stop hands back the child so the test can kill it itself. The stop flag is
            // already set when the child ends.
            auto child = process.begin_stop(false);
            ASSERT_TRUE(child) << c.name;
            (void)child->kill();
        }
        ASSERT_TRUE(process.wait_for_end(10s)) << c.name;
        // This waits long enough for a wrongly scheduled restart at scale 0.001 to run.
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(log.seen().empty()) << c.name;
        EXPECT_EQ(log.began, 0) << c.name;
        auto policy = process.policy();
        if (c.action) {
            EXPECT_FALSE(policy.pending) << c.name;
        }
        // Only a real crash counts toward the limit (and asks the owner what to run).
        EXPECT_EQ(policy.consecutive, c.action ? 0u : 1u) << c.name;
        EXPECT_EQ(asked, c.action ? 0 : 1) << c.name;
    }
}

TEST_F(SupervisedProcessTest, StopWhileARestartIsPendingCancelsIt) {
    RestartLog log;
    std::atomic<int> actions{0};
    SupervisionHooks hooks;
    hooks.restart_action = [&]() -> std::optional<RestartAction> { return [&] { ++actions; }; };
    SupervisedProcess process(hooks);
    // The first delay is 1000 ms, which this scale turns into 200 ms.
    process.set_tuning(log.tuning(0.2));  // 200 ms
    process.adopt(run_sh("echo bye; exit 1"));
    // A recorded delay means the crash was handled and the restart is now waiting.
    ASSERT_TRUE(wait_until([&] { return !log.seen().empty(); }));
    EXPECT_TRUE(process.policy().pending);
    process.stop();
    auto after_stop = process.snapshot();
    EXPECT_FALSE(after_stop.running);
    EXPECT_FALSE(after_stop.last_stdout) << "a stop clears the captured output";
    // 500 ms is well past the 200 ms delay, so a restart that survived the stop would have run by
    // now.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(actions, 0);
    EXPECT_EQ(log.began, 0);
    EXPECT_FALSE(process.policy().pending);
}

TEST_F(SupervisedProcessTest, ARestartActionSeesAStopThatCameAfterItsCheck) {
    for (bool stop : {false, true}) {
        RestartLog log;
        std::atomic<bool> began{false};
        std::atomic<bool> go{false};
        std::atomic<int> wanted{-1};
        SupervisedProcess* self = nullptr;
        SupervisionHooks hooks;
        hooks.restart_action = [&]() -> std::optional<RestartAction> {
            return [&] {
                began = true;
                while (!go) std::this_thread::sleep_for(5ms);
                wanted = self->restart_still_wanted() ? 1 : 0;
            };
        };
        SupervisedProcess process(hooks);
        self = &process;
        process.set_tuning(log.tuning(0.001));
        process.adopt(run_sh("exit 1"));
        ASSERT_TRUE(wait_until([&] { return began.load(); }));
        if (stop) process.stop();
        go = true;
        // -1 marks "not yet answered". The action stores 1 or 0 once restart_still_wanted has been
        // asked.
        ASSERT_TRUE(wait_until([&] { return wanted >= 0; }));
        EXPECT_EQ(wanted, stop ? 0 : 1) << (stop ? "stopped meanwhile" : "nothing came between");
    }
}

TEST_F(SupervisedProcessTest, ANewChildSettlesAPendingRestart) {
    // A start while a restart waits (a command, not the restart) clears the pending flag, so the restart finds
    // nothing due when it wakes.
    RestartLog log;
    std::atomic<int> actions{0};
    SupervisionHooks hooks;
    hooks.restart_action = [&]() -> std::optional<RestartAction> { return [&] { ++actions; }; };
    SupervisedProcess process(hooks);
    process.set_tuning(log.tuning(0.2));
    process.adopt(run_sh("exit 1"));
    ASSERT_TRUE(wait_until([&] { return !log.seen().empty(); }));
    // This adoption comes from the test, not from the restart action, while the 200 ms restart is
    // still waiting.
    process.adopt(run_sh("exec sleep 1000"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(actions, 0) << "the new child's spawn settled the pending restart";
    EXPECT_TRUE(process.snapshot().running);
    process.stop();
}

}  // namespace
}  // namespace lanterna
