/*
 * Tests the text rules behind skills: name validation, bundle path normalisation, the description
 * and trigger taken from SKILL.md text, and the skill name inferred from a source folder. No files
 * are touched; each test is a table of inputs paired with the expected result or error string.
 */
#include <gtest/gtest.h>

#include "content/skill_commands.h"
#include "content/skill_text.h"

using namespace lanterna;

namespace {

TEST(SkillName, KebabCaseRule) {
    // Names are trimmed, then must be lowercase letters and digits in groups joined by single
    // hyphens. Leading, trailing or doubled hyphens, capitals, underscores and slashes all fail
    // the same kebab-case check.
    const std::pair<const char*, const char*> cases[] = {
        {"  my-skill2  ", ""},
        {"a", ""},
        {"a1-b2-c3", ""},
        {"", "skill name is required"},
        {"   ", "skill name is required"},
        {"My-skill", "skill name must be kebab-case"},
        {"my_skill", "skill name must be kebab-case"},
        {"-lead", "skill name must be kebab-case"},
        {"trail-", "skill name must be kebab-case"},
        {"dou--ble", "skill name must be kebab-case"},
        {"../x", "skill name must be kebab-case"},
        {"a/b", "skill name must be kebab-case"},
    };
    for (auto [input, error] : cases) {
        auto result = validate_skill_name(input);
        // An empty expected string marks a case that must succeed.
        if (*error == '\0') {
            ASSERT_TRUE(result.ok()) << input << ": " << result.error();
        } else {
            ASSERT_FALSE(result.ok()) << input;
            EXPECT_EQ(result.error(), error) << input;
        }
    }
    // On success the trimmed name is returned.
    EXPECT_EQ(*validate_skill_name("  my-skill2  "), "my-skill2");
}

TEST(SkillBundlePath, Normalisation) {
    // Backslashes become slashes, repeated slashes collapse, and outer spaces and a trailing slash
    // are removed; a component that merely starts with two dots is kept as an ordinary name.
    const std::pair<std::string, std::string> ok[] = {
        {"SKILL.md", "SKILL.md"}, {"  docs\\guide.md ", "docs/guide.md"}, {"a//b///c.txt", "a/b/c.txt"},
        {"dir/", "dir"},          {"..hidden/x", "..hidden/x"},
    };
    for (const auto& [input, expected] : ok) {
        auto result = normalize_bundle_path(input);
        ASSERT_TRUE(result.ok()) << input << ": " << result.error();
        EXPECT_EQ(*result, expected) << input;
    }
    // A "." component is refused as traversal just like "..", and a path made only of slashes is
    // judged absolute, not empty.
    const std::pair<std::string, std::string> bad[] = {
        {"", "skill file path is required"},
        {"  ", "skill file path is required"},
        {"//", "skill file path must be relative"},
        {"/etc/passwd", "skill file path must be relative"},
        {"\\etc\\passwd", "skill file path must be relative"},
        {"a/../../b", "skill file path traversal is not allowed"},
        {"..\\x", "skill file path traversal is not allowed"},
        {"./x", "skill file path traversal is not allowed"},
        {std::string("a\0b", 3), "skill file path must not contain a NUL character"},
    };
    for (const auto& [input, error] : bad) {
        auto result = normalize_bundle_path(input);
        ASSERT_FALSE(result.ok()) << input;
        EXPECT_EQ(result.error(), error) << input;
    }
}

TEST(SkillSummary, Description) {
    // The limit is 180 characters: 200 x's become 180 followed by "...", while exactly 180 are
    // kept whole.
    const std::string long_line(200, 'x');
    // Front matter and headings are skipped, backticks are removed, and the first remaining line
    // is trimmed of spaces and carriage returns; a line of only backticks is empty after removal
    // and is skipped. In the multi-byte case, 179 z's plus two two-byte characters make 181
    // characters, so one of them is kept before the ellipsis: the limit counts characters, not
    // bytes.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"---\nname: a\ndescription: no\n---\n# Title\n\n`Use` this well.\nSecond.", "Use this well."},
        {"# Only headings\n## More\n", std::nullopt},
        {"``\nReal line", "Real line"},
        {long_line, std::string(180, 'x') + "..."},
        {std::string(180, 'y'), std::string(180, 'y')},
        {std::string(179, 'z') + "\xC3\xA9\xC3\xA9", std::string(179, 'z') + "\xC3\xA9..."},
        {"\r\n  indented line  \r\n", "indented line"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(skill_description(text), expected) << text;
}

TEST(SkillSummary, Trigger) {
    // Front matter keys match case-insensitively, an empty trigger falls through to when, matching
    // quotes are stripped, and mismatched quotes stay. Front matter counts only at the very start.
    // Without it, the first non-empty bullet under a "When to use" heading is used with its marker
    // and number removed; a heading followed directly by another heading gives no trigger.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"---\nname: x\nWhen: \"the user asks for a review\"\n---\nBody", "the user asks for a review"},
        {"---\nTRIGGER: 'deploys'\nwhen: later\n---\n", "deploys"},
        {"---\ntrigger: \"\"\nwhen: second\n---\n", "second"},
        {"---\nwhen: 'mismatched\"\n---\n", "'mismatched\""},
        {"Intro\n\n## When to use\n- 1. Reviewing a pull request\n", "Reviewing a pull request"},
        {"## when TO use\n\n* 2) \n+ 3. Second bullet\n", "Second bullet"},
        {"## When to use\n## Other\nNot this\n", std::nullopt},
        {"Body only", std::nullopt},
        {"text\n---\ntrigger: not front matter\n---\n", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(skill_trigger(text), expected) << text;
}

TEST(SkillImport, NameFromSourceFolder) {
    // The name is the last path component once trailing slashes and "." are dropped. "/", a final
    // "..", and a component that is not valid UTF-8 give no name, while spaces and capitals pass
    // through unchecked.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/src/my-skill", "my-skill"},
        {"/src/my-skill/", "my-skill"},
        {"/src/My Skill/.", "My Skill"},
        {"relative", "relative"},
        {"/", std::nullopt},
        {"/src/..", std::nullopt},
        {"/src/x/../..", std::nullopt},
        {"/src/\xFF", std::nullopt},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(infer_skill_name(input), expected) << input;
}

}  // namespace
