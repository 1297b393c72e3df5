// The workspace commands through the real executable: exact answers, key order and argument errors.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "core/json.h"
#include "workspace/state.h"
#include "workspace_fixture.h"

using namespace lanterna;
using namespace lanterna::testing;

namespace {

// Exit code and standard output of one shell command.
struct Run {
    int status;
    std::string out;
};

// Runs the command through popen and collects its output; the code is the process's exit status,
// or -1 if popen failed or the process did not exit normally.
Run run(const std::string& command) {
    std::array<char, 4096> buffer{};
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Wraps a string in single quotes for the shell; each quote inside becomes '\'' (close, escaped
// quote, reopen), so it's turns into 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// JSON lines of a script run (progress lines of the commands are skipped).
std::vector<std::string> script(const std::string& lines) {
    // The fixture skips every test when this variable is unset, so it is not checked here.
    const char* bin = std::getenv("LANTERNA_BIN");
    // printf '%s' passes the script with no escapes interpreted and no newline added; standard
    // error is dropped.
    auto r = run(std::string("printf '%s' ") + quote(lines) + " | " + bin + " invoke - 2>/dev/null");
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < r.out.size()) {
        auto end = r.out.find('\n', start);
        auto line = r.out.substr(start, end - start);
        // Only lines starting with an opening brace count as answers or events.
        if (!line.empty() && line[0] == '{') out.push_back(line);
        // A last line without a newline is taken once, then the loop stops.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

class InvokeWorkspace : public WorkspaceTest {
protected:
    void SetUp() override {
        WorkspaceTest::SetUp();
        if (!std::getenv("LANTERNA_BIN")) GTEST_SKIP() << "LANTERNA_BIN not set";
    }
};

}  // namespace

// Seven commands give seven answers in script order: successes come back as "ok" objects, bad or
// missing arguments as "error" strings.
TEST_F(InvokeWorkspace, BootstrapCreateActivateAndErrors) {
    auto folder = make_folder("proj");
    auto id = local_workspace_id(folder);
    auto lines = script(
        "{\"command\":\"workspace_bootstrap\"}\n"
        "{\"command\":\"workspace_create\",\"args\":{\"folderPath\":\"" +
        folder +
        "\",\"name\":\"P\",\"preset\":\"minimal\"}}\n"
        "{\"command\":\"workspace_set_active\",\"args\":{\"workspaceId\":\" " +
        id +
        " \"}}\n"
        "{\"command\":\"workspace_set_selected\",\"args\":{}}\n"
        "{\"command\":\"workspace_set_selected\",\"args\":{\"workspaceId\":\"nope\"}}\n"
        "{\"command\":\"workspace_create_remote\",\"args\":{\"baseUrl\":\"http://h\",\"remoteType\":\"ssh\"}}\n"
        "{\"command\":\"workspace_quillion_write\",\"args\":{\"workspacePath\":\"" +
        folder + "\",\"config\":{}}}\n");
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], R"({"ok":{"selectedId":"","workspaces":[]}})");
    auto created = parse_json(lines[1]).value()["ok"];
    ASSERT_EQ(created["workspaces"].size(), 1u);
    // createdAt depends on the clock, so the expected record takes it from the answer itself.
    auto created_at = created["workspaces"][0]["createdAt"].get<std::uint64_t>();
    // The full record in its exact key order, with every unset optional field written as null.
    std::string record =
        R"({"id":")" + id + R"(","name":"P","path":")" + folder + R"(","preset":"minimal","createdAt":)" +
        std::to_string(created_at) +
        R"(,"workspaceType":"local","remoteType":null,"baseUrl":null,"directory":null,"displayName":null,)"
        R"("quillionHostUrl":null,"quillionToken":null,"quillionClientToken":null,"quillionHostToken":null,)"
        R"("quillionWorkspaceId":null,"quillionWorkspaceName":null,"sandboxBackend":null,"sandboxRunId":null,)"
        R"("sandboxContainerName":null})";
    EXPECT_EQ(lines[1], R"({"ok":{"selectedId":")" + id + R"(","workspaces":[)" + record + "]}}");
    // watchedId appears only after activation; it is absent from the earlier answers.
    EXPECT_EQ(lines[2],
              R"({"ok":{"selectedId":")" + id + R"(","watchedId":")" + id + R"(","workspaces":[)" + record + "]}}");
    EXPECT_EQ(
        lines[3],
        R"({"error":"invalid args `workspaceId` for command `workspace_set_selected`: command workspace_set_selected missing required key workspaceId"})");
    EXPECT_EQ(lines[4], R"({"error":"Unknown workspaceId"})");
    EXPECT_EQ(
        lines[5],
        R"({"error":"invalid args `remoteType` for command `workspace_create_remote`: unknown variant `ssh`, expected `opencode` or `quillion`"})");
    EXPECT_EQ(lines[6],
              R"({"error":"invalid args `config` for command `workspace_quillion_write`: missing field `version`"})");
    // The state file must be readable and writable by its owner only.
    EXPECT_EQ(file_mode(state_file()), 0600u);
}

// Reading a folder without a workspace file returns defaults whose roots hold the folder itself;
// leading spaces in the path are trimmed first.
TEST_F(InvokeWorkspace, QuillionReadAndAddRoot) {
    auto folder = make_folder("ws");
    auto lines = script("{\"command\":\"workspace_quillion_read\",\"args\":{\"workspacePath\":\"  " + folder +
                        "\"}}\n"
                        "{\"command\":\"workspace_add_authorized_root\",\"args\":{\"workspacePath\":\"" +
                        folder +
                        "\",\"folderPath\":\"/extra\"}}\n"
                        "{\"command\":\"workspace_quillion_read\",\"args\":{\"workspacePath\":\"" +
                        folder + "\"}}\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"ok":{"version":1,"workspace":null,"authorizedRoots":[")" + folder + R"("]}})");
    EXPECT_EQ(lines[1], R"({"ok":{"ok":true,"status":0,"stdout":"Updated authorizedRoots","stderr":""}})");
    // The added root is appended after the folder.
    EXPECT_EQ(lines[2], R"({"ok":{"version":1,"workspace":null,"authorizedRoots":[")" + folder + R"(","/extra"]}})");
}

// Activating the workspace starts watching; the script's sleepMs line keeps the process alive for
// 3000 ms while a background shell creates a skill file, and the reload event must appear in the
// output with reason "skills" and the file's path.
TEST_F(InvokeWorkspace, ReloadEventReachesTheScriptOutput) {
    auto folder = make_folder("ws");
    fs::create_directories(fs::path(folder) / ".opencode");
    auto id = local_workspace_id(folder);
    auto skill = (fs::path(folder) / ".opencode" / "skills" / "x" / "SKILL.md").string();
    // The script waits, then a background writer touches a skill while the process still runs.
    auto writer = "(sleep 1.2; mkdir -p " + quote(fs::path(skill).parent_path().string()) + "; sleep 0.3; echo hi > " +
                  quote(skill) + ") &";
    std::string lines = "{\"command\":\"workspace_create\",\"args\":{\"folderPath\":\"" + folder +
                        "\",\"name\":\"P\",\"preset\":\"minimal\"}}\n"
                        "{\"command\":\"workspace_set_runtime_active\",\"args\":{\"workspaceId\":\"" +
                        id +
                        "\"}}\n"
                        "{\"sleepMs\":3000}\n";
    const char* bin = std::getenv("LANTERNA_BIN");
    // The writer runs in the background in the same shell command, before the pipeline starts.
    auto r = run(writer + std::string(" printf '%s' ") + quote(lines) + " | " + bin + " invoke - 2>/dev/null");
    EXPECT_NE(
        r.out.find(R"({"event":"lanterna://reload-required","payload":{"reason":"skills","path":")" + skill + "\"}}"),
        std::string::npos)
        << r.out;
}
