/*
 * Runs the lanterna binary named by LANTERNA_BIN through a shell and checks the invoke subcommand
 * and option handling from outside the process. Standard output must carry only answers, and
 * errors go to standard error with exit 1. A script read from standard input gets one JSON line
 * per request, in order. Help and unknown options answer at once, with exit 0 or 2. run_stdout
 * captures only what the shell line leaves on standard output, so each test uses redirections to
 * choose which stream it inspects.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/temp_env.h"

using namespace lanterna;
using lanterna::testing::TempEnvTest;
using lanterna::testing::write_text;

namespace {

// status stays -1 when popen fails or when the child did not exit normally.
struct Run {
    int status = -1;
    std::string out;
};

// Runs a shell line and returns its exit status and standard output only.
Run run_stdout(const std::string& line) {
    Run run;
    // popen runs the line through the shell, so redirections and timeout inside the line take
    // effect.
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    int status = ::pclose(pipe);
    // pclose returns a wait status; WEXITSTATUS is read only after a normal exit, and a death by
    // signal is reported as -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Splits on newlines without adding a trailing empty element: "a\nb\n" gives two lines, while
// "a\n\nb" keeps the empty middle one; empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class InvokeCli : public TempEnvTest {
protected:
    std::string bin() const { return std::getenv("LANTERNA_BIN"); }
};

}  // namespace

TEST_F(InvokeCli, StandardOutputHoldsOnlyTheAnswer) {
    // Commands print "[workspace] ..." diagnostics; a caller parsing the answer must never meet them.
    auto run = run_stdout(bin() + " invoke workspace_bootstrap 2>/dev/null");
    ASSERT_EQ(run.status, 0);
    auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    auto answer = parse_json(lines[0]);
    ASSERT_TRUE(answer.ok()) << run.out;
    EXPECT_TRUE((*answer)["workspaces"].is_array());
}

TEST_F(InvokeCli, ErrorsGoToStandardErrorWithExitOne) {
    struct Case {
        std::string args;
        std::string message;
    };
    const Case cases[] = {
        {"Workspace_bootstrap", "Command Workspace_bootstrap not found"},
        {"import_skill '{\"projectDir\":\"/p\",\"sourceDir\":\"/s\"}'",
         "invalid args `overwrite` for command `import_skill`: command import_skill missing required key overwrite"},
        {"workspace_bootstrap '{not json'", "Invalid arguments: "},
    };
    for (const auto& c : cases) {
        // Order matters here: stderr is first pointed at the pipe and then stdout is discarded, so
        // out holds only the error text.
        auto run = run_stdout(bin() + " invoke " + c.args + " 2>&1 >/dev/null");
        EXPECT_EQ(run.status, 1) << c.args;
        EXPECT_TRUE(run.out.starts_with(c.message)) << c.args << " -> " << run.out;
    }
}

TEST_F(InvokeCli, ScriptAnswersOneLinePerRequestInOrder) {
    auto script = root / "script.jsonl";
    // Six input lines give four answers: build info, the unknown-command error, an error for the
    // non-object [1], and workspace_bootstrap; the blank line and the sleepMs line answer nothing.
    write_text(script,
               "{\"command\":\"app_build_info\"}\n"
               "\n"
               "{\"sleepMs\":5}\n"
               "{\"command\":\"nope\"}\n"
               "[1]\n"
               "{\"command\":\"workspace_bootstrap\",\"args\":{}}\n");
    auto run = run_stdout(bin() + " invoke - < " + script.string() + " 2>/dev/null");
    ASSERT_EQ(run.status, 0);
    auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(parse_json(lines[0])->at("ok").at("version"), "0.11.199");
    EXPECT_EQ(lines[1], R"({"error":"Command nope not found"})");
    EXPECT_TRUE(parse_json(lines[2])->contains("error"));
    EXPECT_TRUE(parse_json(lines[3])->at("ok").contains("workspaces"));
}

TEST_F(InvokeCli, UsageAndUnknownOptions) {
    // None of these may start a window or a server: each must answer at once.
    struct Case {
        const char* args;
        int status;
        const char* out_has;  // on standard output (help) or, with 2>&1, the error line
    };
    const Case cases[] = {
        {"--help", 0, "usage: lanterna"},
        {"-h", 0, "usage: lanterna"},
        {"serve --help", 0, "lanterna serve [--port N]"},
        {"invoke --help", 0, "lanterna invoke -"},
        {"--frobnicate", 2, "Unknown option: --frobnicate"},
        {"lanterna://auth-callback?x=1 --bogus", 2, "Unknown option: --bogus"},
    };
    for (const auto& c : cases) {
        // timeout 10 ends a run that starts a window or server instead of answering, and its
        // status of 124 then fails the check.
        auto run = run_stdout("timeout 10 " + bin() + " " + c.args + " 2>&1");
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.out;
        EXPECT_NE(run.out.find(c.out_has), std::string::npos) << c.args << "\n" << run.out;
        if (c.status == 2) {
            EXPECT_NE(run.out.find("usage: lanterna"), std::string::npos) << c.args;
        }
    }
}
