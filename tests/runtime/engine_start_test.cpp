// The engine manager in the direct runtime, driven with small stand-in engines written by each test.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/text.h"
#include "engine/engine_launch.h"
#include "engine/engine_manager.h"
#include "opencode_router/opencode_router_manager.h"
#include "quillion_server/quillion_server_manager.h"
#include "runtime/support/fake_program.h"

namespace lanterna {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_text;
using testing::proc::process_alive;
using testing::proc::read_lines;
using testing::proc::read_pid;
using testing::proc::wait_until;
using testing::proc::write_script;

// Each test gets the temporary root and environment from TempEnvTest, a project path under that
// root and a fresh EngineManager. The fake engine writes every log file under root, so a test can
// read what the child process saw.
class EngineStartTest : public testing::TempEnvTest {
protected:
    // The base SetUp must run first because root comes from it. The project directory is not
    // created here: the first test canonicalises it and reads opencode.jsonc from it, so start has
    // to create it.
    void SetUp() override {
        TempEnvTest::SetUp();
        project = (root / "project").string();
    }

    // A stand-in engine: records its arguments, working directory and environment, then runs `tail`.
    fs::path fake_engine(const std::string& tail) {
        // `$$` is appended to starts.log, so each launch adds exactly one line and a test counts
        // launches by counting lines. args.txt, cwd.txt and env.txt are overwritten, so they
        // always describe the latest launch. A tail of `exec sleep 1000` keeps the shell's pid, so
        // the pid the manager reports is the process that wrote these files.
        return write_script(root / "bin" / "opencode", "echo \"$$\" >> \"" + (root / "starts.log").string() +
                                                           "\"\n"
                                                           "echo \"$*\" > \"" +
                                                           (root / "args.txt").string() +
                                                           "\"\n"
                                                           "pwd > \"" +
                                                           (root / "cwd.txt").string() +
                                                           "\"\n"
                                                           "env > \"" +
                                                           (root / "env.txt").string() + "\"\n" + tail);
    }

    // Builds a request for the direct runtime that passes the script as the binary override, the
    // path the tests later expect to see in the child's OPENCODE_BIN_PATH.
    EngineStartRequest direct(const fs::path& bin) {
        EngineStartRequest r;
        r.project_dir = project;
        r.opencode_bin_path = bin.string();
        r.runtime = EngineRuntime::Direct;
        return r;
    }

    // The prefix includes "=", so asking for QUILLION matches "QUILLION=1" but not a longer name
    // that starts the same way. For "QUILLION=1" the result is substr(9), which is "1". "<unset>"
    // keeps a missing variable apart from an empty one.
    std::string env_value(const std::string& name) {
        for (const auto& line : read_lines(root / "env.txt"))
            if (starts_with(line, name + "=")) return line.substr(name.size() + 1);
        return "<unset>";
    }

    std::string project;
    EngineManager engine;
};

// Holds only for a present value of exactly 512 characters drawn from lowercase hex digits; an
// uppercase digit or an empty optional fails.
bool is_hex512(const std::optional<std::string>& s) {
    return s && s->size() == 512 && s->find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(EngineStartTest, DirectStartRecordsTheEngineItsCommandLineAndEnvironment) {
    // The first tuning value scales how long an exit still counts as an immediate start failure.
    // Scripts that sleep 0.2–2.2 s start successfully at scales 0.01–1.0, while an instant exit
    // fails at 0.5.
    engine.set_tuning({0.05, {}, {}});
    // The empty braces pass no dependants; the last test fills this argument with sidecar
    // managers.
    auto started = engine.start(direct(fake_engine("exec sleep 1000")), {});
    ASSERT_TRUE(started.ok()) << started.error();
    const auto& info = *started;
    EXPECT_TRUE(info.running);
    EXPECT_EQ(info.runtime, EngineRuntime::Direct);
    ASSERT_TRUE(info.port);
    EXPECT_EQ(info.base_url, "http://127.0.0.1:" + std::to_string(*info.port));
    EXPECT_EQ(info.hostname, "127.0.0.1");
    EXPECT_EQ(info.project_dir, project);
    // Both credentials are fresh 512-character hex strings and must differ from each other.
    EXPECT_TRUE(is_hex512(info.opencode_username));
    EXPECT_TRUE(is_hex512(info.opencode_password));
    EXPECT_NE(info.opencode_username, info.opencode_password);
    ASSERT_TRUE(info.pid);
    EXPECT_TRUE(process_alive(static_cast<int>(*info.pid)));

    // The script writes its files after start has returned. env.txt is written last, so once it
    // has lines, args.txt and cwd.txt are complete too.
    ASSERT_TRUE(wait_until([&] { return fs::exists(root / "env.txt") && !read_lines(root / "env.txt").empty(); }));
    EXPECT_EQ(read_lines(root / "args.txt").at(0),
              "serve --hostname 127.0.0.1 --port " + std::to_string(*info.port) + " --cors *");
    // pwd prints the resolved directory, so the expected value canonicalises the project path to
    // match.
    EXPECT_EQ(read_lines(root / "cwd.txt").at(0), fs::canonical(project).string());
    EXPECT_EQ(env_value("OPENCODE_CLIENT"), "quillion");
    EXPECT_EQ(env_value("QUILLION"), "1");
    EXPECT_EQ(env_value("OPENCODE_ENABLE_QUESTION_TOOL"), "1");
    EXPECT_EQ(env_value("BUN_CONFIG_DNS_RESULT_ORDER"), "verbatim");
    EXPECT_EQ(env_value("OPENCODE_SERVER_USERNAME"), *info.opencode_username);
    EXPECT_EQ(env_value("OPENCODE_SERVER_PASSWORD"), *info.opencode_password);
    // The override is visible in the child's environment. The next check shows that start puts the
    // parent's variable back to unset once the child is launched.
    EXPECT_EQ(env_value("OPENCODE_BIN_PATH"), (root / "bin" / "opencode").string()) << "override seen by the child";
    EXPECT_EQ(std::getenv("OPENCODE_BIN_PATH"), nullptr) << "override restored after the start";

    // A project without configuration gets one holding only the schema.
    EXPECT_EQ(testing::read_text(fs::path(project) / "opencode.jsonc"),
              "{\n  \"$schema\": \"https://opencode.ai/config.json\"\n}\n");
}

TEST_F(EngineStartTest, ExistingProjectConfigurationIsLeftAlone) {
    engine.set_tuning({0.05, {}, {}});
    write_text(fs::path(project) / "opencode.json", "{ // mine\n}");
    ASSERT_TRUE(engine.start(direct(fake_engine("exec sleep 1000")), {}).ok());
    EXPECT_EQ(testing::read_text(fs::path(project) / "opencode.json"), "{ // mine\n}");
    EXPECT_FALSE(fs::exists(fs::path(project) / "opencode.jsonc"));
}

// The error names the exit status and then adds a stdout section and a stderr section, each
// trimmed and left out when empty. In the third case "  out  \n" becomes "out". A process killed
// by a signal is reported as status -1.
TEST_F(EngineStartTest, AnEngineThatExitsAtOnceFailsTheStartWithWhatItPrinted) {
    struct Case {
        const char* tail;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"echo boom >&2; exit 1", "OpenCode exited immediately with status 1.\n\nstderr:\nboom"},
        {"exit 1", "OpenCode exited immediately with status 1."},
        {"printf '  out  \\n'; echo err >&2; exit 3",
         "OpenCode exited immediately with status 3.\n\nstdout:\nout\n\nstderr:\nerr"},
        {"kill -9 $$", "OpenCode exited immediately with status -1."},
    };
    // A larger scale widens the window, so these instant exits are caught during start rather than
    // seen later as crashes.
    engine.set_tuning({0.5, {}, {}});
    for (const auto& c : cases) {
        auto started = engine.start(direct(fake_engine(c.tail)), {});
        ASSERT_FALSE(started.ok()) << c.tail;
        EXPECT_EQ(started.error(), c.expected) << c.tail;
        // After a failed start, info shows no running engine and no project, so no earlier state
        // is left behind.
        EXPECT_FALSE(engine.info(nullptr).running) << c.tail;
        EXPECT_FALSE(engine.info(nullptr).project_dir) << "a failed start leaves no engine";
    }
}

// A request that fails validation, directory creation or binary resolution must leave the engine
// from the first start running with the same pid.
TEST_F(EngineStartTest, ArgumentAndResolutionFailures) {
    engine.set_tuning({0.05, {}, {}});
    auto bin = fake_engine("exec sleep 1000");
    auto first = engine.start(direct(bin), {});
    ASSERT_TRUE(first.ok());

    auto blank = direct(bin);
    // A project directory made only of spaces counts as missing.
    blank.project_dir = "  ";
    auto refused = engine.start(blank, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "projectDir is required");
    EXPECT_TRUE(engine.info(nullptr).running) << "nothing is stopped before the checks pass";
    EXPECT_EQ(engine.info(nullptr).pid, first->pid);

    // A regular file in the middle of the path makes creating the directory fail.
    write_text(root / "file", "x");
    auto under_file = direct(bin);
    under_file.project_dir = (root / "file" / "sub").string();
    auto failed = engine.start(under_file, {});
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(starts_with(failed.error(), "Failed to create projectDir directory: ")) << failed.error();
    EXPECT_TRUE(engine.info(nullptr).running);

    // PATH points at an empty directory, so the lookup after the missing override finds nothing.
    // The error then lists install advice and a note for each place that was tried.
    set_env("PATH", (root / "empty").string());
    auto missing = direct(root / "nowhere" / "opencode");
    auto not_found = engine.start(missing, {});
    ASSERT_FALSE(not_found.ok());
    EXPECT_TRUE(
        starts_with(not_found.error(), "OpenCode CLI not found.\n\nInstall with:\n- npm install --ignore-scripts"))
        << not_found.error();
    EXPECT_NE(not_found.error().find("\n\nNotes:\nOPENCODE_BIN_PATH set but missing: " +
                                     (root / "nowhere" / "opencode").string() + "\nNot found on PATH\nMissing: "),
              std::string::npos)
        << not_found.error();
}

// The project always comes first. Each given entry follows in order unless it is blank after
// trimming or equals the project after trimming. Entries that are kept stay untrimmed: " /a "
// survives as is, while " /p " is dropped as a duplicate of "/p".
TEST_F(EngineStartTest, WorkspaceListPutsTheProjectFirstAndDropsBlanksAndDuplicates) {
    struct Case {
        std::optional<std::vector<std::string>> given;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases = {
        {std::nullopt, {"/p"}},
        {std::vector<std::string>{"", " /a ", "/p"}, {"/p", " /a "}},
        {std::vector<std::string>{" /p ", "/b", "  ", "/a"}, {"/p", "/b", "/a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(engine_workspace_list("/p", c.given), c.expected);
}

TEST_F(EngineStartTest, TwoStartsInARowReplaceTheEngine) {
    engine.set_tuning({0.05, {}, {}});
    auto bin = fake_engine("exec sleep 1000");
    auto first = engine.start(direct(bin), {});
    ASSERT_TRUE(first.ok());
    auto second = engine.start(direct(bin), {});
    ASSERT_TRUE(second.ok());
    EXPECT_NE(first->opencode_password, second->opencode_password);
    EXPECT_NE(first->pid, second->pid);
    EXPECT_TRUE(wait_until([&] { return !process_alive(static_cast<int>(*first->pid)); }));
    EXPECT_TRUE(process_alive(static_cast<int>(*second->pid)));
    // The first engine's end is not taken for a crash of the second.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(engine.info(nullptr).running);
    EXPECT_EQ(read_lines(root / "starts.log").size(), 2u);
}

TEST_F(EngineStartTest, StopEndsTheEngineAndItsChildrenAndClearsTheState) {
    engine.set_tuning({0.05, {}, {}});
    // The shell puts sleep in the background and waits on it, so the engine pid is the shell and
    // the sleep is its child. Stopping must end both.
    auto bin = fake_engine("sleep 1000 & echo $! > \"" + (root / "grandchild.pid").string() + "\"\nwait");
    auto started = engine.start(direct(bin), {});
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(wait_until([&] { return read_pid(root / "grandchild.pid") > 0; }));
    int grandchild = read_pid(root / "grandchild.pid");
    int engine_pid = static_cast<int>(*started->pid);

    auto stopped = engine.stop_all({});
    EXPECT_FALSE(stopped.running);
    EXPECT_EQ(stopped.runtime, EngineRuntime::Direct);
    // Every optional field is cleared; only the runtime is still reported as Direct.
    EXPECT_FALSE(stopped.base_url || stopped.project_dir || stopped.hostname || stopped.port ||
                 stopped.opencode_username || stopped.opencode_password || stopped.pid || stopped.last_stdout ||
                 stopped.last_stderr);
    EXPECT_TRUE(wait_until([&] { return !process_alive(engine_pid) && !process_alive(grandchild); }, 5s));

    // The stop cleared the project, so a restart has nothing to start from.
    auto again = engine.restart(false, false, {});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "OpenCode is not configured for a local workspace");
}

TEST_F(EngineStartTest, RestartStartsAFreshEngineForTheSameProject) {
    engine.set_tuning({0.05, {}, {}});
    auto bin = fake_engine("exec sleep 1000");
    set_env("PATH", (root / "bin").string() + ":/usr/bin:/bin");  // restart resolves without the override
    auto first = engine.start(direct(bin), {});
    ASSERT_TRUE(first.ok());
    auto restarted = engine.restart(false, false, {});
    ASSERT_TRUE(restarted.ok()) << restarted.error();
    EXPECT_EQ(restarted->project_dir, project);
    EXPECT_EQ(restarted->runtime, EngineRuntime::Direct);
    EXPECT_NE(restarted->opencode_password, first->opencode_password);
    EXPECT_TRUE(wait_until([&] { return !process_alive(static_cast<int>(*first->pid)); }));
}

// The script writes 900 copies of "é123456789" (10 characters each, 9000 in all) and then "END",
// 9003 characters. Keeping the last 8000 drops 1003: 100 whole copies plus "é12", so the kept text
// starts "3456789é123". char_count counts characters, not bytes, which matters here because é
// takes two bytes in UTF-8.
TEST_F(EngineStartTest, CapturedOutputFollowsTheEngineAndKeepsItsLast8000Characters) {
    engine.set_tuning({0.05, {}, {}});
    auto bin = fake_engine(
        "echo ready\n"
        "i=0; while [ $i -lt 900 ]; do printf 'é123456789' >&2; i=$((i+1)); done\n"
        "printf END >&2\nexec sleep 1000");
    ASSERT_TRUE(engine.start(direct(bin), {}).ok());
    ASSERT_TRUE(wait_until([&] {
        auto err = engine.info(nullptr).last_stderr;
        return err && ends_with(*err, "END");
    }));
    auto info = engine.info(nullptr);
    // stdout is kept untrimmed, including its newline.
    EXPECT_EQ(info.last_stdout, "ready\n");
    EXPECT_EQ(char_count(*info.last_stderr), 8000u);
    EXPECT_TRUE(starts_with(*info.last_stderr, "3456789é123")) << info.last_stderr->substr(0, 20);
}

// Each engine lives 0.2 s and exits with status 1, so every exit is a crash. The callback receives
// unscaled delays: 1000 ms doubling to a cap of 60000 ms. Those add up to 303000 ms, but at scale
// 0.01 the real waits total about 3 s, well inside the 30 s limit. The mutex guards `delays`,
// which the manager's thread appends to.
TEST_F(EngineStartTest, ACrashLoopBacksOffAndStopsAfterTheTenthRestart) {
    std::mutex m;
    std::vector<long> delays;
    engine.set_tuning({0.01,
                       [&](std::chrono::milliseconds d) {
                           std::lock_guard lock(m);
                           delays.push_back(static_cast<long>(d.count()));
                       },
                       {}});
    auto bin = fake_engine("sleep 0.2; exit 1");
    ASSERT_TRUE(engine.start(direct(bin), {}).ok());
    auto crashes = [&] {
        std::lock_guard lock(m);
        return delays.size();
    };
    ASSERT_TRUE(wait_until([&] { return read_lines(root / "starts.log").size() == 11; }, 30s))
        << read_lines(root / "starts.log").size() << " starts";
    // The eleventh engine crashes too; nothing more is scheduled and nothing more starts.
    ASSERT_TRUE(wait_until([&] { return !engine.info(nullptr).running; }, 5s));
    // This wait gives a twelfth start time to happen, to show that none does.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(read_lines(root / "starts.log").size(), 11u);
    std::lock_guard lock(m);
    EXPECT_EQ(delays, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000}));
    (void)crashes;
}

// The tail exits with status 0 after 0.3 s, past the start window at scale 0.05, so the exit is
// clean and nothing is scheduled.
TEST_F(EngineStartTest, NoRestartAfterACleanExitOrDuringAStop) {
    std::atomic<int> scheduled{0};
    engine.set_tuning({0.05, [&](std::chrono::milliseconds) { ++scheduled; }, {}});

    // Exit code 0: nothing restarts.
    ASSERT_TRUE(engine.start(direct(fake_engine("sleep 0.3; exit 0")), {}).ok());
    ASSERT_TRUE(wait_until([&] { return !engine.info(nullptr).running; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(scheduled, 0);
    EXPECT_EQ(read_lines(root / "starts.log").size(), 1u);

    // A crash schedules a restart (50 ms here); a stop before it runs cancels it.
    engine.set_tuning({1.0, [&](std::chrono::milliseconds) { ++scheduled; }, {}});
    // Removing the log makes the next count cover only the crashing engine.
    fs::remove(root / "starts.log");
    ASSERT_TRUE(engine.start(direct(fake_engine("sleep 2.2; exit 1")), {}).ok());
    ASSERT_TRUE(wait_until([&] { return scheduled == 1; }, 5s));
    engine.stop_all({});
    // At scale 1.0 the first back-off delay is 1000 ms, so this 1500 ms pause would have let a
    // restart that was not cancelled run.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(read_lines(root / "starts.log").size(), 1u);
    EXPECT_FALSE(engine.info(nullptr).running);
}

// Failing dependants do not fail the engine start. Their messages go to last_stderr, and neither
// credential may appear there.
TEST_F(EngineStartTest, DependantFailuresGoToTheCapturedErrorWithoutSecrets) {
    QuillionServerManager quillion;
    OpenCodeRouterManager router;
    engine.set_tuning({0.05, {}, {}});
    auto started = engine.start(direct(fake_engine("exec sleep 1000")), {nullptr, &quillion, &router});
    ASSERT_TRUE(started.ok()) << started.error();
    // No sidecar programs here: both fail; only the router's line, the last one, remains.
    ASSERT_TRUE(started->last_stderr);
    EXPECT_TRUE(starts_with(*started->last_stderr, "OpenCodeRouter: ")) << *started->last_stderr;
    EXPECT_EQ(started->last_stderr->find(*started->opencode_password), std::string::npos);
    EXPECT_EQ(started->last_stderr->find(*started->opencode_username), std::string::npos);
    engine.stop_all({nullptr, &quillion, &router});
}

}  // namespace
}  // namespace lanterna
