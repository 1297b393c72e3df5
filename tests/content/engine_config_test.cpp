/*
 * Checks how the engine config file is located, read, written and seeded for the project and
 * global scopes. Each test works inside the temporary root and home folders that TempEnvTest
 * provides, and uses set_env to change XDG_CONFIG_HOME and HOME for the global lookups. The .jsonc
 * name is preferred, and the .json name is used only when it is the sole file present. Reads and
 * writes pass the text through without parsing it, and seeding never touches a file that is
 * already there.
 */
#include <gtest/gtest.h>

#include "content/engine_config.h"
#include "support/temp_env.h"

using namespace lanterna;
using namespace lanterna::testing;

namespace {

// The fixture adds no members; the tests use TempEnvTest's root and home folders and its
// environment and file helpers.
class EngineConfig : public TempEnvTest {};

// Each case builds its own folder in a table-driven loop, comparing the file chosen for the folder
// with the file the project scope resolves to.
TEST_F(EngineConfig, FileChoiceInAFolder) {
    struct Case {
        const char* name;
        std::vector<const char*> present;
        const char* chosen;
    };
    const Case cases[] = {
        {"neither: a new file gets the jsonc name", {}, "opencode.jsonc"},
        {"both: jsonc wins", {"opencode.json", "opencode.jsonc"}, "opencode.jsonc"},
        {"only json", {"opencode.json"}, "opencode.json"},
        {"only jsonc", {"opencode.jsonc"}, "opencode.jsonc"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Each case gets its own numbered folder, so files left by one case cannot sway the next;
        // for example, the second case runs in p1 with both names present and expects the .jsonc
        // path.
        auto folder = root / ("p" + std::to_string(i++));
        fs::create_directories(folder);
        // Only presence matters to the choice, so every file gets the same placeholder text.
        for (auto file : c.present) write_text(folder / file, "{}");
        // The folder rule itself (workspace creation uses it) and the project scope built on it.
        EXPECT_EQ(opencode_config_file_in(folder), folder / c.chosen) << c.name;
        // The project scope must resolve to the same file as the folder rule, and this is checked
        // on every case.
        auto path = opencode_config_path("project", folder.string());
        ASSERT_TRUE(path.ok()) << c.name << ": " << path.error();
        EXPECT_EQ(*path, folder / c.chosen) << c.name;
    }
}

TEST_F(EngineConfig, ScopesAndTheirErrors) {
    set_env("XDG_CONFIG_HOME", (root / "xdg").string());
    // Surrounding spaces in the scope are trimmed, and the global file sits under XDG_CONFIG_HOME
    // when that variable is set.
    EXPECT_EQ(*opencode_config_path(" global ", ""), root / "xdg" / "opencode" / "opencode.jsonc");
    set_env("XDG_CONFIG_HOME", std::nullopt);
    // With XDG_CONFIG_HOME unset, the lookup falls back to HOME/.config, and the project folder
    // argument plays no part in the global scope.
    EXPECT_EQ(*opencode_config_path("global", "ignored"), home / ".config" / "opencode" / "opencode.jsonc");
    set_env("HOME", std::nullopt);
    // With neither variable set there is no base folder, so the call fails instead of picking one.
    EXPECT_EQ(opencode_config_path("global", "").error(), "Unable to resolve config directory");

    // Trimming is the only normalisation: the scope is matched case-sensitively, so "Global" is
    // refused in the same way as an unknown scope.
    EXPECT_EQ(opencode_config_path("Global", "/x").error(), "scope must be 'project' or 'global'");
    EXPECT_EQ(opencode_config_path("workspace", "/x").error(), "scope must be 'project' or 'global'");
    // A project folder made only of spaces counts as empty.
    EXPECT_EQ(opencode_config_path("project", "   ").error(), "projectDir is required");
}

TEST_F(EngineConfig, ReadReturnsTextAsIsOrNull) {
    auto project = root / "proj";
    fs::create_directories(project);
    // Reading creates nothing; a folder with neither file reports the .jsonc path with exists
    // false and a null content.
    auto missing = read_opencode_config("project", project.string());
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(opencode_config_file_json(*missing), Json::parse(R"({"path": ")" + (project / "opencode.jsonc").string() +
                                                               R"(", "exists": false, "content": null})"));

    // The comment and the trailing comma would fail a strict JSON parse, so getting the text back
    // byte for byte shows that the reader never parses it.
    const std::string text = "// kept\n{\"model\": \"a/b\",}\n";
    write_text(project / "opencode.json", text);
    auto read = read_opencode_config("project", project.string());
    ASSERT_TRUE(read.ok());
    auto json = opencode_config_file_json(*read);
    EXPECT_EQ(json.dump(),
              Json({{"path", (project / "opencode.json").string()}, {"exists", true}, {"content", text}}).dump());

    auto fifo_project = root / "fifo";
    fs::create_directories(fifo_project);
    // A named pipe under the .jsonc name is refused as not a regular file instead of being read.
    ASSERT_EQ(run_shell("mkfifo '" + (fifo_project / "opencode.jsonc").string() + "'"), 0);
    EXPECT_EQ(read_opencode_config("project", fifo_project.string()).error(),
              "Failed to read " + (fifo_project / "opencode.jsonc").string() + ": not a regular file");

    // Bytes that are not valid UTF-8 fail the read with the file path in the message, instead of
    // coming back as content.
    write_text(project / "opencode.json", "\xFF\xFE");
    EXPECT_EQ(read_opencode_config("project", project.string()).error(),
              "Failed to read " + (project / "opencode.json").string() + ": stream did not contain valid UTF-8");
}

TEST_F(EngineConfig, WriteUsesTheChosenNameAndKeepsTheTextVerbatim) {
    set_env("XDG_CONFIG_HOME", std::nullopt);
    auto global_dir = home / ".config" / "opencode";
    write_text(global_dir / "opencode.json", "{}");
    // The content is not JSON at all; the write must neither check it nor switch to a new .jsonc
    // file, because the existing .json name is the chosen one.
    auto wrote = write_opencode_config("global", "", "{ not json at all");
    ASSERT_TRUE(wrote.ok()) << wrote.error();
    EXPECT_EQ(exec_result_json(*wrote), Json({{"ok", true},
                                              {"status", 0},
                                              {"stdout", "Wrote " + (global_dir / "opencode.json").string()},
                                              {"stderr", ""}}));
    EXPECT_EQ(read_text(global_dir / "opencode.json"), "{ not json at all");
    EXPECT_FALSE(fs::exists(global_dir / "opencode.jsonc"));

    auto project = root / "new" / "deep";
    // Both missing parent folders are created, and the new file takes the .jsonc name.
    ASSERT_TRUE(write_opencode_config("project", project.string(), "x").ok());
    EXPECT_EQ(read_text(project / "opencode.jsonc"), "x");

    // A regular file in the path makes folder creation fail; only the message prefix is compared,
    // because the rest comes from the system error.
    write_text(root / "blocker", "file");
    auto failed = write_opencode_config("project", (root / "blocker" / "p").string(), "x");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().rfind("Failed to create config dir " + (root / "blocker" / "p").string() + ": ", 0), 0u)
        << failed.error();
}

TEST_F(EngineConfig, SeedWritesSchemaOnlyWhenNoFileExists) {
    // The exact seed text is compared, so its spacing and final newline are part of what seeding
    // must produce.
    const std::string seeded = "{\n  \"$schema\": \"https://opencode.ai/config.json\"\n}\n";
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> present;               // file, text
        std::vector<std::pair<const char*, std::optional<std::string>>> after;  // file, text (none: absent)
    };
    // An existing file of either name, even an empty one, keeps its text and stops seeding; only
    // the case with neither file gets the schema.
    const Case cases[] = {
        {"neither: the schema alone as opencode.jsonc",
         {},
         {{"opencode.jsonc", seeded}, {"opencode.json", std::nullopt}}},
        {"only json: left alone, no jsonc beside it",
         {{"opencode.json", "// mine\n{}"}},
         {{"opencode.json", "// mine\n{}"}, {"opencode.jsonc", std::nullopt}}},
        {"only jsonc: left alone", {{"opencode.jsonc", "{ /* x */ }"}}, {{"opencode.jsonc", "{ /* x */ }"}}},
        {"an empty file is still a file", {{"opencode.jsonc", ""}}, {{"opencode.jsonc", ""}}},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto project = root / ("seed" + std::to_string(i++));
        fs::create_directories(project);
        for (const auto& [file, text] : c.present) write_text(project / file, text);
        // Seeding reports success in every case, including the ones where it writes nothing.
        ASSERT_TRUE(seed_project_opencode_config(project.string()).ok()) << c.name;
        for (const auto& [file, text] : c.after) {
            // A nullopt expectation means the file must be absent, so presence is asserted before
            // any content is read.
            ASSERT_EQ(fs::exists(project / file), text.has_value()) << c.name << ": " << file;
            if (text) {
                EXPECT_EQ(read_text(project / file), *text) << c.name << ": " << file;
            }
        }
    }

    // Only presence counts: a link to nothing under the name is the user's, not ours to replace.
    auto linked = root / "linked";
    fs::create_directories(linked);
    // The link points at a path that does not exist, so an existence check that follows links
    // would see no file and seed through the link.
    fs::create_symlink(root / "nowhere.jsonc", linked / "opencode.jsonc");
    ASSERT_TRUE(seed_project_opencode_config(linked.string()).ok());
    EXPECT_TRUE(fs::is_symlink(linked / "opencode.jsonc"));
    // Seeding through the link would have created its target; the target's absence shows that the
    // link was left alone.
    EXPECT_FALSE(fs::exists(root / "nowhere.jsonc"));

    // A missing project folder is made; one that cannot be made fails with the write's message.
    ASSERT_TRUE(seed_project_opencode_config((root / "new" / "p").string()).ok());
    EXPECT_EQ(read_text(root / "new" / "p" / "opencode.jsonc"), seeded);
    write_text(root / "file", "x");
    // A plain file where a parent folder should be makes seeding fail with the same message prefix
    // that the write gives.
    auto failed = seed_project_opencode_config((root / "file" / "p").string());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().rfind("Failed to create config dir " + (root / "file" / "p").string() + ": ", 0), 0u)
        << failed.error();
}

}  // namespace
