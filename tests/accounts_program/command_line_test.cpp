// How the program starts and refuses to: usage errors, a taken port, its data folder, and what survives a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "accounts_program/accounts_program.h"
#include "net/http_server.h"
#include "platform/process_identity.h"

namespace lanterna::testing {
namespace {

using namespace std::chrono_literals;

// Adds nothing to AccountsProgramTest; it only groups these tests under one name.
class CommandLine : public AccountsProgramTest {};

// Keeps only the permission bits, so the result compares directly with 0700 or 0600; a failed stat
// gives -1, which matches no expected mode.
int mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

TEST_F(CommandLine, UsageErrorsExitWithTwo) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--port", "http"}, "invalid --port"},
        {{"--port", "70000"}, "invalid --port"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"--public-origin", "ftp://accounts.example.com"}, "must use http or https"},
        {{"--public-origin", "https://accounts.example.com/login"}, "origin only"},
        {{"--allow-origin"}, "--allow-origin needs a value"},
        {{"--allow-origin", "https://x.example/path"}, "origin only"},
        {{"--exit-with-parent", "me"}, "--exit-with-parent needs a process id"},
        {{"--exit-with-parent", "0"}, "--exit-with-parent needs a process id"},
        {{"revoke"}, "exactly one of --all or --user"},
        {{"revoke", "--all", "--user", "u_1"}, "exactly one of --all or --user"},
    };
    // Each case gets --data-dir appended after its own arguments; both the case's message and the
    // usage line must appear on stderr, with exit code 2.
    for (const auto& c : cases) {
        // Labels a failure with the first one or two arguments, for example "--port 70000".
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        auto args = c.args;
        args.insert(args.end(), {"--data-dir", data_dir().string()});
        auto out = run(args);
        EXPECT_EQ(out.exit_code, 2);
        EXPECT_NE(out.stderr_bytes.find(c.says), std::string::npos) << out.stderr_bytes;
        EXPECT_NE(out.stderr_bytes.find("usage: lanterna-accounts"), std::string::npos);
    }
    // --help is the one run that succeeds: exit 0, with a usage on stdout that mentions the revoke
    // subcommand.
    auto help = run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.stdout_bytes.find("revoke"), std::string::npos);
}

TEST_F(CommandLine, TakenPortExitsWithOneAndSaysSo) {
    net::HttpServer holder;
    holder.route("GET", "/", [](net::Request&) { return net::Response::text(200, "taken"); });
    // Port 0 lets the system pick a free port; holder keeps it bound for the whole test, so the
    // program's listen on that number has to fail.
    auto port = holder.listen("127.0.0.1", 0);
    ASSERT_TRUE(port);
    auto out = run({"--port", std::to_string(*port), "--data-dir", data_dir().string()});
    // A taken port is a runtime failure, exit 1, unlike the usage errors' 2.
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.stderr_bytes.find("port " + std::to_string(*port) + " on 127.0.0.1 is already taken"),
              std::string::npos)
        << out.stderr_bytes;
}

// Started for a Lanterna that then dies without stopping it, the service must not keep the port for the next start.
TEST_F(CommandLine, ExitsWhenTheProcessThatStartedItIsGone) {
    SpawnOptions options;
    options.program = "/bin/sh";
    // The shell names itself the parent, prints the child's pid and ends at once, orphaning it.
    options.args = {"-c", "\"$0\" --port 0 --data-dir \"$1\" --exit-with-parent $$ >/dev/null 2>&1 & echo $!",
                    program().string(), data_dir().string()};
    // The shell returns at once, so its stdout holds only the pid that echo $! printed for the
    // backgrounded service.
    auto out = run_process(options, 10s);
    ASSERT_TRUE(out) << out.error();
    int pid = std::stoi(out->stdout_bytes);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every 50 ms while the pid still exists, giving the service up to 10 seconds to notice
    // that its parent is gone.
    while (platform::process_identity(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    bool still_running = platform::process_identity(pid).has_value();
    // A survivor is killed so that a failing run leaves no service holding a port.
    if (still_running) platform::signal_process(pid, SIGKILL);
    EXPECT_FALSE(still_running) << "lanterna-accounts outlived the process that started it";
}

TEST_F(CommandLine, DataStaysPrivateAndSessionsSurviveARestart) {
    std::string token;
    {
        // The origin is given with a trailing slash, and the login URL must still come out without
        // a doubled slash.
        auto server = start({"--public-origin", "https://accounts.example.com/"});
        ASSERT_NE(server, nullptr);
        EXPECT_NE(server->output.find("public origin https://accounts.example.com"), std::string::npos);
        auto attempt = start_attempt(*server);
        EXPECT_EQ(attempt.login_url, "https://accounts.example.com/login?attempt=" + attempt.id);
        auto confirmed = confirm(*server, attempt.id, form_nonce(*server, attempt.id), "Ada");
        ASSERT_EQ(confirmed.status, 200);
        auto res = server->client().Post(
            "/auth/desktop/exchange",
            to_compact_json(Json{{"attemptId", attempt.id}, {"pollSecret", attempt.poll_secret}}), "application/json");
        token = body_json(res).value("token", "");
        ASSERT_FALSE(token.empty());
    }
    // The first server went out of scope above. The folder must be owner-only and the database
    // owner read/write.
    EXPECT_EQ(mode_of(data_dir()), 0700);
    EXPECT_EQ(mode_of(data_dir() / "accounts.db"), 0600);
    // Startup seeds an admin folder, and this file is one part of that seed.
    EXPECT_TRUE(fs::exists(data_dir() / "admin/skills/release-notes/SKILL.md"));
    // Only hashes are kept: the token itself appears nowhere in the data folder.
    for (const auto& entry : fs::directory_iterator(data_dir())) {
        // Only top-level regular files are read; subfolders such as admin are not walked.
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(read_text(entry.path()).find(token), std::string::npos) << entry.path();
    }
    // An edited admin folder is never seeded over.
    fs::remove(data_dir() / "admin/mcp/filesystem.json");

    // A second start on the same folder, without --public-origin: the first run's token must still
    // work, and the deleted seed file must stay deleted.
    auto again = start();
    ASSERT_NE(again, nullptr);
    auto me = again->client().Get("/auth/session/me", bearer(token));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    EXPECT_FALSE(fs::exists(data_dir() / "admin/mcp/filesystem.json"));
}

TEST_F(CommandLine, AnUnusableDataFolderIsAClearError) {
    // A plain file stands where the data folder should be, so opening the database fails; the
    // file's contents must come through unchanged.
    write_text(root / "file", "not a folder");
    auto out = run({"--port", "0", "--data-dir", (root / "file").string()});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.stderr_bytes.find("cannot open the database in"), std::string::npos) << out.stderr_bytes;
    EXPECT_EQ(read_text(root / "file"), "not a folder");
}

}  // namespace
}  // namespace lanterna::testing
