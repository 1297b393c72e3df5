// The content commands through the real executable: argument decoding, result shapes and error strings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/json.h"
#include "support/temp_env.h"

using namespace lanterna;
using namespace lanterna::testing;

namespace {

// The fixture drives the built executable end to end; tests skip when the environment variable
// naming the executable is not set.
class ContentInvoke : public TempEnvTest {
protected:
    // Runs the requests as one `lanterna invoke -` script and returns one parsed answer per request.
    std::vector<Json> invoke(const std::vector<Json>& requests) {
        const char* bin = std::getenv("LANTERNA_BIN");
        // Callers skip before reaching this point when the variable is unset, so the empty result
        // only guards direct use.
        if (!bin) return {};
        std::string script;
        // Each request is dumped on its own line, so answers can be matched to requests by their
        // order.
        for (const auto& r : requests) script += r.dump() + "\n";
        write_text(root / "requests.jsonl", script);
        // Standard error is discarded, so only the lines written to standard output are examined.
        int status = run_shell("'" + std::string(bin) + "' invoke - < '" + (root / "requests.jsonl").string() +
                               "' > '" + (root / "answers.jsonl").string() + "' 2>/dev/null");
        EXPECT_EQ(status, 0);
        std::vector<Json> answers;
        std::istringstream lines(read_text(root / "answers.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            auto parsed = parse_json(line);
            // Lines with an event key are not answers; dropping them and any unparseable lines
            // leaves one entry per request, in request order.
            if (parsed.ok() && !parsed->contains("event")) answers.push_back(*parsed);
        }
        return answers;
    }

    // Builds the request envelope: a command name and its argument object.
    static Json call(const std::string& command, Json args) {
        return Json{{"command", command}, {"args", std::move(args)}};
    }
};

TEST_F(ContentInvoke, CommandsAnswerThroughTheDispatch) {
    // The test needs the built program, so it is skipped in runs that do not provide one.
    if (!std::getenv("LANTERNA_BIN")) GTEST_SKIP() << "LANTERNA_BIN not set";
    auto project = root / "proj";
    fs::create_directories(project);
    auto p = project.string();
    auto skill_dir = project / ".opencode" / "skills" / "kit";
    // All requests run in one process, in order, so later ones see files written by earlier ones:
    // the read finds the config written first, and the listing finds the bundle installed just
    // before it.
    auto answers = invoke({
        call("write_opencode_config", {{"scope", "project"}, {"projectDir", p}, {"content", "{}"}}),
        call("read_opencode_config", {{"scope", "project"}, {"projectDir", p}}),
        call("read_opencode_config", {{"scope", "Project"}, {"projectDir", p}}),
        call("opencode_command_write", {{"scope", "workspace"},
                                        {"projectDir", p},
                                        {"command", {{"name", "/go"}, {"template", "Go.\n"}, {"subtask", true}}}}),
        call("opencode_command_write", {{"scope", "workspace"}, {"projectDir", p}, {"command", {{"name", "x"}}}}),
        call("opencode_command_list", {{"scope", "workspace"}, {"projectDir", p}}),
        call("install_skill_bundle", {{"projectDir", p},
                                      {"name", "kit"},
                                      {"files", Json::array({{{"path", "SKILL.md"}, {"content", "Kit.\n"}}})},
                                      {"overwrite", false},
                                      {"scope", "project"}}),
        call("install_skill_bundle", {{"projectDir", p},
                                      {"name", "kit"},
                                      {"files", Json::array({{{"path", "SKILL.md"}}})},
                                      {"overwrite", false},
                                      {"scope", "project"}}),
        call("import_skill", {{"projectDir", p}, {"sourceDir", "/tmp/x"}}),
        call("list_local_skills", {{"projectDir", p}}),
        call("uninstall_skill", {{"projectDir", p}, {"name", "nope"}}),
        call("opencode_mcp_auth", {{"projectDir", "relative"}, {"serverName", "s"}}),
    });
    // Twelve answers show that every request, including the failing ones, produced exactly one
    // answer.
    ASSERT_EQ(answers.size(), 12u);
    auto config = (project / "opencode.jsonc").string();
    // A successful command is wrapped in an ok object; here it holds the exec result of the write.
    EXPECT_EQ(answers[0], Json({{"ok", {{"ok", true}, {"status", 0}, {"stdout", "Wrote " + config}, {"stderr", ""}}}}));
    EXPECT_EQ(answers[1], Json({{"ok", {{"path", config}, {"exists", true}, {"content", "{}"}}}}));
    // Through the dispatch the scope is also matched case-sensitively, and a refusal becomes an
    // error object instead of an ok result.
    EXPECT_EQ(answers[2], Json({{"error", "scope must be 'project' or 'global'"}}));
    EXPECT_EQ(answers[3]["ok"]["stdout"], "Wrote " + (project / ".opencode" / "commands" / "go.md").string());
    // The leading slash of the command name is dropped for the file name, and the subtask flag
    // goes into front matter ahead of the template text.
    EXPECT_EQ(read_text(project / ".opencode" / "commands" / "go.md"), "---\nsubtask: true\n---\nGo.\n");
    // Decoding errors name the argument and the command, followed by the decoder's own message
    // about the missing field.
    EXPECT_EQ(
        answers[4],
        Json({{"error", "invalid args `command` for command `opencode_command_write`: missing field `template`"}}));
    EXPECT_EQ(answers[5], Json({{"ok", {"go"}}}));
    EXPECT_EQ(answers[6]["ok"]["stdout"], "Installed skill bundle to " + skill_dir.string());
    EXPECT_EQ(answers[7],
              Json({{"error", "invalid args `files` for command `install_skill_bundle`: missing field `content`"}}));
    // import_skill has no default for overwrite, so leaving it out is refused by name instead of
    // being taken as false.
    EXPECT_EQ(
        answers[8],
        Json(
            {{"error",
              "invalid args `overwrite` for command `import_skill`: command import_skill missing required key overwrite"}}));
    // The description comes from the SKILL.md body of the bundle installed earlier in the same
    // run, and a missing trigger becomes JSON null.
    EXPECT_EQ(
        answers[9],
        Json(
            {{"ok",
              Json::array(
                  {{{"name", "kit"}, {"path", skill_dir.string()}, {"description", "Kit."}, {"trigger", nullptr}}})}}));
    // A skill that is not found comes back as a failed exec result inside ok, not as an error
    // object.
    EXPECT_EQ(answers[10], Json({{"ok",
                                  {{"ok", false},
                                   {"status", 1},
                                   {"stdout", ""},
                                   {"stderr", "Skill not found in .opencode/skills or .claude/skills"}}}}));
    // A relative project folder is refused with an error object.
    EXPECT_EQ(answers[11], Json({{"error", "project_dir must be an absolute path"}}));
}

}  // namespace
