/*
 * Tests the guarded launch of the engine's MCP auth command: the server-name rules,
 * authorized-root containment, the refusals, and how the default sources find workspaces, roots
 * and the engine program. McpAuthSources bundles three callbacks: workspace paths, the authorized
 * roots for a workspace, and the engine program path. The tests replace these with fixed lists and
 * a shell script that records how it was run. A launch that runs but exits non-zero is still an ok
 * result carrying the status, while each refusal tested is an error and leaves the engine unrun.
 */
#include <gtest/gtest.h>

#include "content/mcp_auth.h"
#include "core/json.h"
#include "paths/paths.h"
#include "support/temp_env.h"

using namespace lanterna;
using namespace lanterna::testing;

namespace {

TEST(McpServerName, Rule) {
    // Inputs are trimmed first, so the padded name passes; an empty expected string marks a case
    // that must succeed. The multi-byte UTF-8 name is refused, so alphanumeric here means ASCII
    // letters and digits.
    const std::pair<const char*, const char*> cases[] = {
        {" github_MCP-2 ", ""},
        {"", "server_name is required"},
        {"  ", "server_name is required"},
        {"-x", "server_name must not start with '-'"},
        {"--help", "server_name must not start with '-'"},
        {"a.b", "server_name must be alphanumeric with '-' or '_'"},
        {"caf\xC3\xA9", "server_name must be alphanumeric with '-' or '_'"},
        {"a b", "server_name must be alphanumeric with '-' or '_'"},
    };
    for (auto [input, error] : cases) {
        auto result = validate_mcp_server_name(input);
        if (*error == '\0')
            EXPECT_TRUE(result.ok()) << input;
        else
            EXPECT_EQ(result.ok() ? "" : result.error(), error) << input;
    }
}

TEST(McpAuthorizedRoots, WholeComponentsOnly) {
    std::vector<std::string> roots = {"/"};
    // The root "/" contains every absolute path.
    EXPECT_TRUE(is_within_authorized_root("/tmp", roots));
    auto base = fs::temp_directory_path();
    EXPECT_TRUE(is_within_authorized_root(base / "a", {base.string()}));
    // A trailing slash on a root is tolerated, and a root counts as within itself.
    EXPECT_TRUE(is_within_authorized_root(base, {base.string() + "/"}));
}

class McpAuth : public TempEnvTest {
protected:
    // Lays out work/proj as a project inside a workspace folder and writes an executable script
    // into the bin folder.
    void SetUp() override {
        TempEnvTest::SetUp();
        work = root / "work";
        project = work / "proj";
        fs::create_directories(project);
        engine = root / "bin" / "opencode";
        // Records its arguments and working directory, then exits with the status the test asks for.
        write_text(engine,
                   "#!/bin/sh\n"
                   "echo \"args:$*\"\n"
                   "echo \"cwd:$(pwd)\"\n"
                   "echo \"dns:$BUN_CONFIG_DNS_RESULT_ORDER\" >&2\n"
                   "exit ${FAKE_STATUS:-0}\n");
        // The script needs execute permission to be launched directly.
        fs::permissions(engine, fs::perms(0755));
    }

    // Every workspace gets the same roots list, because the callback ignores which workspace it is
    // asked about; an empty list leaves the workspace folder itself as the root, which the tests
    // below rely on.
    McpAuthSources sources(std::vector<std::string> workspaces, std::vector<std::string> roots = {}) {
        McpAuthSources s;
        s.workspace_paths = [workspaces] { return Result<std::vector<std::string>>(workspaces); };
        s.authorized_roots = [roots](const std::string&) { return Result<std::vector<std::string>>(roots); };
        // The callback captures this, so the engine path is read from the fixture when the
        // callback runs.
        s.engine_program = [this] { return Result<fs::path>(engine); };
        return s;
    }

    fs::path work, project, engine;
};

TEST_F(McpAuth, RunsTheEngineInTheCanonicalProjectFolder) {
    auto link = root / "link-to-proj";
    fs::create_directory_symlink(project, link);
    // Padded inputs and a symlinked project folder are accepted; the engine runs in the canonical
    // folder, so cwd shows the resolved path instead of the link.
    auto result = opencode_mcp_auth(" " + link.string() + " ", " github ", sources({work.string()}));
    ASSERT_TRUE(result.ok()) << result.error();
    auto canonical = fs::canonical(project).string();
    EXPECT_EQ(exec_result_json(*result), Json({{"ok", true},
                                               {"status", 0},
                                               {"stdout", "args:mcp auth github\ncwd:" + canonical + "\n"},
                                               {"stderr", "dns:verbatim\n"}}));

    // A non-zero exit is not a refusal: the call still succeeds and reports ok false along with
    // the engine's status.
    set_env("FAKE_STATUS", "2");
    auto failed = opencode_mcp_auth(project.string(), "github", sources({work.string()}));
    ASSERT_TRUE(failed.ok()) << failed.error();
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->status, 2);
}

TEST_F(McpAuth, RefusalsComeBeforeAnythingRuns) {
    auto marker = root / "ran";
    // The script is replaced by one that only leaves a marker, so any launch during the refusal
    // cases can be detected afterwards.
    write_text(engine, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    fs::permissions(engine, fs::perms(0755));
    auto sibling = root / "work-other";
    fs::create_directories(sibling);
    write_text(root / "file", "x");
    struct Case {
        const char* name;
        std::string project_dir;
        std::string server;
        McpAuthSources sources;
        std::string error;
    };
    // The sibling work-other shares the text prefix "work" with the authorized root yet lies
    // outside it, which shows that containment is judged by whole path components. A root that
    // cannot be resolved is skipped, and when no other root remains the project is refused as
    // outside.
    std::vector<Case> cases = {
        {"empty project", "  ", "s", sources({work.string()}), "project_dir is required"},
        {"relative project", "proj", "s", sources({work.string()}), "project_dir must be an absolute path"},
        {"missing project", (root / "absent").string(), "s", sources({work.string()}),
         "Failed to resolve project_dir: No such file or directory (os error 2)"},
        {"file as project", (root / "file").string(), "s", sources({work.string()}), "project_dir must be a directory"},
        {"no workspaces", project.string(), "s", sources({}), "No authorized roots configured"},
        {"blank roots only", project.string(), "s", sources({work.string()}, {" ", ""}),
         "No authorized roots configured"},
        {"sibling folder with a common prefix", sibling.string(), "s", sources({work.string()}),
         "project_dir is not within an authorized root"},
        {"unresolvable root skipped", project.string(), "s", sources({"x"}, {(root / "gone").string()}),
         "project_dir is not within an authorized root"},
        {"server starting with dash", project.string(), "-s", sources({work.string()}),
         "server_name must not start with '-'"},
    };
    for (auto& c : cases) {
        auto result = opencode_mcp_auth(c.project_dir, c.server, c.sources);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
    // No case reached the engine, because the marker was never created.
    EXPECT_FALSE(fs::exists(marker));

    auto load_failure = sources({work.string()});
    // An error from loading the roots is passed back word for word instead of being treated as
    // having no roots.
    load_failure.authorized_roots = [](const std::string&) -> Result<std::vector<std::string>> {
        return make_error("Failed to parse /w/.opencode/quillion.json: bad");
    };
    EXPECT_EQ(opencode_mcp_auth(project.string(), "s", load_failure).error(),
              "Failed to parse /w/.opencode/quillion.json: bad");
}

TEST_F(McpAuth, ConfiguredRootsReplaceTheWorkspaceFolder) {
    auto other = root / "other";
    fs::create_directories(other);
    // Configured roots are trimmed and take the place of the workspace folder, so the project
    // inside the workspace is refused while the configured folder passes.
    auto only_other = sources({project.string()}, {"  " + other.string() + "  "});
    EXPECT_EQ(opencode_mcp_auth(project.string(), "s", only_other).error(),
              "project_dir is not within an authorized root");
    EXPECT_TRUE(opencode_mcp_auth(other.string(), "s", only_other).ok());
}

TEST_F(McpAuth, DefaultSourcesReadTheStateAndWorkspaceFiles) {
    // The default sources read the workspace state file from the app data folder, so the test
    // writes it there.
    auto data = app_data_dir();
    ASSERT_TRUE(data.ok()) << data.error();
    auto ws_a = root / "ws-a";
    auto ws_b = root / "ws-b";
    fs::create_directories(ws_a);
    fs::create_directories(ws_b / "sub");
    auto allowed = root / "allowed";
    fs::create_directories(allowed / "deep");
    // Only ws_a has a settings file, and it names allowed as its authorized root.
    write_text(ws_a / ".opencode" / "quillion.json",
               Json({{"version", 1}, {"workspace", nullptr}, {"authorizedRoots", {allowed.string()}}}).dump());
    // Two workspaces are listed; ws_b has no settings file, so its own folder becomes its root.
    Json state = {
        {"version", 5},
        {"selectedWorkspaceId", ""},
        {"watchedWorkspaceId", ""},
        {"workspaces", Json::array({{{"id", "ws_a"}, {"name", "a"}, {"path", ws_a.string()}, {"preset", "starter"}},
                                    {{"id", "ws_b"}, {"name", "b"}, {"path", ws_b.string()}, {"preset", "starter"}}})}};
    write_text(*data / "quillion-workspaces.json", state.dump());

    auto s = default_mcp_auth_sources();
    s.engine_program = [this] { return Result<fs::path>(engine); };
    // allowed/deep passes through ws_a's configured root, and ws_b/sub passes through ws_b's own
    // folder.
    EXPECT_TRUE(opencode_mcp_auth((allowed / "deep").string(), "s", s).ok());
    EXPECT_TRUE(opencode_mcp_auth((ws_b / "sub").string(), "s", s).ok());  // no file: the workspace folder itself
    // ws_a's own folder is not authorized, because its configured root replaces it.
    EXPECT_EQ(opencode_mcp_auth(ws_a.string(), "s", s).error(), "project_dir is not within an authorized root");

    // Once ws_a's file is malformed, a path under ws_b also fails: a load failure in one workspace
    // fails the whole call, even for a path that belongs to another workspace.
    write_text(ws_a / ".opencode" / "quillion.json", "{broken");
    auto broken = opencode_mcp_auth(ws_b.string(), "s", s);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().rfind("Failed to parse " + (ws_a / ".opencode" / "quillion.json").string() + ": ", 0), 0u)
        << broken.error();
}

TEST_F(McpAuth, DefaultEngineLookup) {
    // Only the engine lookup is taken from the defaults; the workspaces and roots stay fixed.
    auto s = sources({work.string()});
    s.engine_program = default_mcp_auth_sources().engine_program;
    // The variable's value is trimmed before it is used as the engine path.
    set_env("OPENCODE_BIN_PATH", "  " + engine.string() + "  ");
    EXPECT_TRUE(opencode_mcp_auth(project.string(), "s", s).ok());
    // When the variable names a missing file, the lookup falls back to searching PATH, where the
    // script's folder lets it be found.
    set_env("OPENCODE_BIN_PATH", (root / "missing").string());
    set_env("PATH", (root / "bin").string());
    auto via_path = opencode_mcp_auth(project.string(), "s", s);
    EXPECT_TRUE(via_path.ok()) << via_path.error();
    // When neither source finds the program, the error starts with the not-found message and also
    // names the missing path taken from the variable.
    set_env("PATH", (root / "nothing").string());
    auto missing = opencode_mcp_auth(project.string(), "s", s);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("OpenCode CLI not found.", 0), 0u) << missing.error();
    EXPECT_NE(missing.error().find("OPENCODE_BIN_PATH set but missing: " + (root / "missing").string()),
              std::string::npos);
}

}  // namespace
