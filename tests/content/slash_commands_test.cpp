/*
 * Exercises the slash-command helpers: sanitizing names, rendering Markdown front matter, decoding
 * JSON records, and listing, writing and deleting command files in workspace and global scope. The
 * pure rules run without a filesystem. The folder tests derive from TempEnvTest and use its root
 * and home paths. The global-scope test clears XDG_CONFIG_HOME and then HOME to walk the fallback
 * chain. Error strings are compared exactly, so any change of wording breaks these expectations.
 */
#include <gtest/gtest.h>

#include "content/slash_commands.h"
#include "support/temp_env.h"

using namespace lanterna;
using namespace lanterna::testing;

namespace {

TEST(SlashCommandRules, SanitizeName) {
    // Sanitizing keeps only ASCII letters, digits, '_' and '-'. Spaces, slashes, dots, punctuation
    // and non-ASCII bytes are dropped, so "../../etc/passwd" can no longer climb out of the
    // commands folder, and a name made only of punctuation comes out empty.
    const std::pair<const char*, const char*> cases[] = {
        {"  /review code!  ", "reviewcode"},
        {"//a_b-C9", "a_b-C9"},
        {"../../etc/passwd", "etcpasswd"},
        {"caf\xC3\xA9", "caf"},
        {"  / ! ", ""},
    };
    for (auto [input, expected] : cases) EXPECT_EQ(sanitize_command_name(input), expected) << input;
}

TEST(SlashCommandRules, FileText) {
    // Blank description and agent strings count as absent, so the front matter has no lines. The
    // template loses its surrounding blank lines and ends with exactly one newline.
    OpencodeCommand bare{"x", std::string("  "), std::string(""), std::nullopt, false, "\n\n  Do it.\n\n"};
    EXPECT_EQ(command_file_text(bare), "---\n---\nDo it.\n");

    // Each value is trimmed, then double-quoted with backslash, quote, newline and tab escaped.
    // Model and subtask appear only when set, and the keys come in the fixed order description,
    // agent, model, subtask.
    OpencodeCommand full{"x", std::string(" Say \"hi\"\nthen\tgo \\ "), std::string("build"), std::string("a/b"), true,
                         "T"};
    EXPECT_EQ(command_file_text(full),
              "---\n"
              "description: \"Say \\\"hi\\\"\\nthen\\tgo \\\\\"\n"
              "agent: \"build\"\n"
              "model: \"a/b\"\n"
              "subtask: true\n"
              "---\n"
              "T\n");
    // Carriage returns are escaped as well, so a quoted value can never split a front-matter line.
    EXPECT_EQ(quote_frontmatter_value("a\rb"), "\"a\\rb\"");
}

TEST(SlashCommandRules, DecodeRecord) {
    // A null optional field decodes as an absent value, not as an empty string.
    auto ok =
        opencode_command_from_json(Json::parse(R"({"name":"n","template":"t","description":null,"subtask":true})"));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_TRUE(ok->subtask);
    EXPECT_FALSE(ok->description.has_value());
    // A missing field and a wrongly typed field each give a message that names the field, or the
    // offending value together with the expected type.
    EXPECT_EQ(opencode_command_from_json(Json::parse(R"({"name":"n"})")).error(), "missing field `template`");
    EXPECT_EQ(opencode_command_from_json(Json::parse(R"({"name":5,"template":"t"})")).error(),
              "invalid type: integer `5`, expected a string");
    EXPECT_EQ(opencode_command_from_json(Json::parse(R"({"name":"n","template":"t","subtask":"yes"})")).error(),
              "invalid type: string \"yes\", expected a boolean");
}

class SlashCommands : public TempEnvTest {};

TEST_F(SlashCommands, WriteListDeleteInAWorkspace) {
    auto project = root / "proj";
    auto dir = project / ".opencode" / "commands";
    // Listing a workspace whose .opencode/commands folder does not exist yet gives an empty list,
    // not an error.
    EXPECT_EQ(*opencode_command_list("workspace", project.string()), std::vector<std::string>{});

    OpencodeCommand command{"/my review!", std::string("Reviews"), std::nullopt, std::nullopt,
                            false,         "Review $ARGUMENTS"};
    // Scope and project path are trimmed. The name is sanitized to "myreview" before it becomes
    // the file name. The result looks like a process outcome: status 0 and a "Wrote" line.
    auto wrote = opencode_command_write(" workspace ", " " + project.string() + " ", command);
    ASSERT_TRUE(wrote.ok()) << wrote.error();
    auto file = dir / "myreview.md";
    EXPECT_EQ(exec_result_json(*wrote),
              Json({{"ok", true}, {"status", 0}, {"stdout", "Wrote " + file.string()}, {"stderr", ""}}));
    EXPECT_EQ(read_text(file), "---\ndescription: \"Reviews\"\n---\nReview $ARGUMENTS\n");

    // Only regular files with a lowercase .md extension are listed, by stem, in byte order, so "A"
    // sorts before "b". upper.MD, notes.txt and the folder are skipped.
    write_text(dir / "b.md", "");
    write_text(dir / "A.md", "");
    write_text(dir / "upper.MD", "");
    write_text(dir / "notes.txt", "");
    fs::create_directories(dir / "folder");
    EXPECT_EQ(*opencode_command_list("workspace", project.string()), (std::vector<std::string>{"A", "b", "myreview"}));

    // Delete sanitizes its name argument the same way, so the leading slash is ignored.
    auto deleted = opencode_command_delete("workspace", project.string(), "/myreview");
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(deleted->stdout_text, "Deleted " + file.string());
    EXPECT_FALSE(fs::exists(file));
    // Deleting a file that is already gone still succeeds with the same message, so repeated
    // deletes are harmless.
    auto again = opencode_command_delete("workspace", project.string(), "myreview");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->stdout_text, "Deleted " + file.string());
}

TEST_F(SlashCommands, GlobalScopeFolders) {
    // Global scope ignores the project path. It resolves the folder from XDG_CONFIG_HOME, then
    // from HOME/.config, and fails when neither variable is set.
    OpencodeCommand command{"g", std::nullopt, std::nullopt, std::nullopt, false, "t"};
    ASSERT_TRUE(opencode_command_write("global", "", command).ok());
    EXPECT_TRUE(fs::exists(root / "xdg-config" / "opencode" / "commands" / "g.md"));
    set_env("XDG_CONFIG_HOME", std::nullopt);
    ASSERT_TRUE(opencode_command_write("global", "", command).ok());
    EXPECT_TRUE(fs::exists(home / ".config" / "opencode" / "commands" / "g.md"));
    set_env("HOME", std::nullopt);
    EXPECT_EQ(opencode_command_list("global", "").error(), "Unable to resolve config directory");
}

TEST_F(SlashCommands, Errors) {
    auto p = root.string();
    OpencodeCommand good{"n", std::nullopt, std::nullopt, std::nullopt, false, "t"};
    OpencodeCommand no_name{" /!? ", std::nullopt, std::nullopt, std::nullopt, false, "t"};
    OpencodeCommand no_template{"n", std::nullopt, std::nullopt, std::nullopt, false, " \n\t"};
    // Scope matching is exact and case-sensitive, and all three operations reject a bad scope with
    // the same message.
    for (const char* scope : {"project", "Workspace", ""}) {
        EXPECT_EQ(opencode_command_list(scope, p).error(), "scope must be 'workspace' or 'global'");
        EXPECT_EQ(opencode_command_write(scope, p, good).error(), "scope must be 'workspace' or 'global'");
        EXPECT_EQ(opencode_command_delete(scope, p, "n").error(), "scope must be 'workspace' or 'global'");
    }
    // A blank project directory is refused for workspace scope.
    EXPECT_EQ(opencode_command_list("workspace", "  ").error(), "projectDir is required");
    // A name that sanitizes to nothing, or a template made only of whitespace, is refused with its
    // own message.
    EXPECT_EQ(opencode_command_write("workspace", p, no_name).error(), "command.name is required");
    EXPECT_EQ(opencode_command_write("workspace", p, no_template).error(), "command.template is required");
    EXPECT_EQ(opencode_command_delete("workspace", p, "!!").error(), "name is required");
}

}  // namespace
