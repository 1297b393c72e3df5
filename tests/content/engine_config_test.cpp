#include <gtest/gtest.h>

#include "content/engine_config.h"
#include "support/temp_env.h"

using namespace lanterna;
using namespace lanterna::testing;

namespace {

class EngineConfig : public TempEnvTest {};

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
        auto folder = root / ("p" + std::to_string(i++));
        fs::create_directories(folder);
        for (auto file : c.present) write_text(folder / file, "{}");
        auto path = opencode_config_path("project", folder.string());
        ASSERT_TRUE(path.ok()) << c.name << ": " << path.error();
        EXPECT_EQ(*path, folder / c.chosen) << c.name;
    }
}

TEST_F(EngineConfig, ScopesAndTheirErrors) {
    set_env("XDG_CONFIG_HOME", (root / "xdg").string());
    EXPECT_EQ(*opencode_config_path(" global ", ""), root / "xdg" / "opencode" / "opencode.jsonc");
    set_env("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(*opencode_config_path("global", "ignored"), home / ".config" / "opencode" / "opencode.jsonc");
    set_env("HOME", std::nullopt);
    EXPECT_EQ(opencode_config_path("global", "").error(), "Unable to resolve config directory");

    EXPECT_EQ(opencode_config_path("Global", "/x").error(), "scope must be 'project' or 'global'");
    EXPECT_EQ(opencode_config_path("workspace", "/x").error(), "scope must be 'project' or 'global'");
    EXPECT_EQ(opencode_config_path("project", "   ").error(), "projectDir is required");
}

TEST_F(EngineConfig, ReadReturnsTextAsIsOrNull) {
    auto project = root / "proj";
    fs::create_directories(project);
    auto missing = read_opencode_config("project", project.string());
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(opencode_config_file_json(*missing), Json::parse(R"({"path": ")" + (project / "opencode.jsonc").string() +
                                                               R"(", "exists": false, "content": null})"));

    const std::string text = "// kept\n{\"model\": \"a/b\",}\n";
    write_text(project / "opencode.json", text);
    auto read = read_opencode_config("project", project.string());
    ASSERT_TRUE(read.ok());
    auto json = opencode_config_file_json(*read);
    EXPECT_EQ(json.dump(),
              Json({{"path", (project / "opencode.json").string()}, {"exists", true}, {"content", text}}).dump());

    auto fifo_project = root / "fifo";
    fs::create_directories(fifo_project);
    ASSERT_EQ(run_shell("mkfifo '" + (fifo_project / "opencode.jsonc").string() + "'"), 0);
    EXPECT_EQ(read_opencode_config("project", fifo_project.string()).error(),
              "Failed to read " + (fifo_project / "opencode.jsonc").string() + ": not a regular file");

    write_text(project / "opencode.json", "\xFF\xFE");
    EXPECT_EQ(read_opencode_config("project", project.string()).error(),
              "Failed to read " + (project / "opencode.json").string() + ": stream did not contain valid UTF-8");
}

TEST_F(EngineConfig, WriteUsesTheChosenNameAndKeepsTheTextVerbatim) {
    set_env("XDG_CONFIG_HOME", std::nullopt);
    auto global_dir = home / ".config" / "opencode";
    write_text(global_dir / "opencode.json", "{}");
    auto wrote = write_opencode_config("global", "", "{ not json at all");
    ASSERT_TRUE(wrote.ok()) << wrote.error();
    EXPECT_EQ(exec_result_json(*wrote), Json({{"ok", true},
                                              {"status", 0},
                                              {"stdout", "Wrote " + (global_dir / "opencode.json").string()},
                                              {"stderr", ""}}));
    EXPECT_EQ(read_text(global_dir / "opencode.json"), "{ not json at all");
    EXPECT_FALSE(fs::exists(global_dir / "opencode.jsonc"));

    auto project = root / "new" / "deep";
    ASSERT_TRUE(write_opencode_config("project", project.string(), "x").ok());
    EXPECT_EQ(read_text(project / "opencode.jsonc"), "x");

    write_text(root / "blocker", "file");
    auto failed = write_opencode_config("project", (root / "blocker" / "p").string(), "x");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().rfind("Failed to create config dir " + (root / "blocker" / "p").string() + ": ", 0), 0u)
        << failed.error();
}

TEST_F(EngineConfig, SeedWritesSchemaOnlyWhenNoFileExists) {
    auto project = root / "seeded";
    fs::create_directories(project);
    ASSERT_TRUE(seed_project_opencode_config(project.string()).ok());
    EXPECT_EQ(read_text(project / "opencode.jsonc"), "{\n  \"$schema\": \"https://opencode.ai/config.json\"\n}\n");

    auto kept = root / "kept";
    write_text(kept / "opencode.json", "// mine\n{}");
    ASSERT_TRUE(seed_project_opencode_config(kept.string()).ok());
    EXPECT_EQ(read_text(kept / "opencode.json"), "// mine\n{}");
    EXPECT_FALSE(fs::exists(kept / "opencode.jsonc"));
}

}  // namespace
