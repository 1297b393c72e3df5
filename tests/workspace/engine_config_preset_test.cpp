/*
 * Checks the preset merge on parsed engine configs and the file step that applies it. The table
 * drives apply_preset with an optional existing config and a preset name, then compares the
 * changed flag and the resulting object. The file tests call adjust_engine_config on a folder and
 * inspect the bytes written, including when the config is a symlink.
 */
#include <gtest/gtest.h>

#include "core/json5.h"
#include "workspace/engine_config_preset.h"
#include "workspace_fixture.h"

using namespace lanterna;
using namespace lanterna::testing;

namespace {

// Unwraps the parse result; it is only given literals that parse.
Json parse(const char* text) { return parse_json(text).value(); }

}  // namespace

TEST(ApplyPreset, Table) {
    const Json devtools = parse(R"({"type":"local","command":["npx","-y","chrome-devtools-mcp@latest"]})");
    struct Case {
        const char* name;
        std::optional<const char*> existing;
        std::string preset;
        bool changed;
        std::function<void(const Json&)> check;
    } cases[] = {
        {"new file, minimal", std::nullopt, "minimal", true,
         [](const Json& c) { EXPECT_EQ(to_compact_json(c), R"({"$schema":"https://opencode.ai/config.json"})"); }},
        {"new file, automation: plugin only", std::nullopt, "automation", true,
         [](const Json& c) {
             EXPECT_EQ(c["plugin"], Json::array({"opencode-scheduler"}));
             EXPECT_FALSE(c.contains("mcp"));
         }},
        {"single string plugin becomes array", "{\"plugin\": \"other\"}", "starter", true,
         [](const Json& c) {
             EXPECT_EQ(c["plugin"], Json::array({"other", "opencode-scheduler"}));
         }},
        // Dropping a non-string entry alone is no change: the collected list already holds the plugin.
        {"non-string plugin entries dropped",
         R"({"plugin": ["a", 3, "opencode-scheduler"], "mcp": {"chrome-devtools": 1}})", "starter", false,
         [](const Json& c) {
             EXPECT_EQ(c["plugin"], Json::array({"a", "opencode-scheduler"}));
         }},
        {"existing devtools of another shape kept",
         R"({"plugin": ["opencode-scheduler"], "mcp": {"chrome-devtools": {"x": 1}}})", "starter", false,
         [](const Json& c) { EXPECT_EQ(c["mcp"]["chrome-devtools"], parse(R"({"x":1})")); }},
        {"non-object mcp replaced", R"({"plugin": ["opencode-scheduler"], "mcp": [1]})", "starter", true,
         [&](const Json& c) { EXPECT_EQ(c["mcp"]["chrome-devtools"], devtools); }},
        {"default_agent removed", R"({"default_agent": "build"})", "other", true,
         [](const Json& c) { EXPECT_FALSE(c.contains("default_agent")); }},
        {"Starter is not starter", R"({"a": 1})", "Starter", false,
         [](const Json& c) { EXPECT_FALSE(c.contains("plugin")); }},
    };
    for (const auto& c : cases) {
        std::optional<Json> existing;
        if (c.existing) existing = parse(*c.existing);
        auto out = apply_preset(existing, c.preset);
        // The changed flag is checked before SCOPED_TRACE, so its message carries the case name
        // itself.
        EXPECT_EQ(out.changed, c.changed) << c.name;
        SCOPED_TRACE(c.name);
        c.check(out.config);
    }
}

class EngineConfigFile : public TempEnvTest {};

// When the preset needs no change, the file stays byte for byte, comments included.
TEST_F(EngineConfigFile, UnchangedObjectKeepsBytesAndComments) {
    const std::string text =
        "// mine\n{\n  \"plugin\": [\"opencode-scheduler\"], /* keep */\n  \"mcp\": {\"chrome-devtools\": {}}\n}\n";
    write_text(root / "opencode.jsonc", text);
    ASSERT_TRUE(adjust_engine_config(root, "starter").ok());
    EXPECT_EQ(read_text(root / "opencode.jsonc"), text);
}

// A needed change rewrites the plain JSON file with keys sorted at every depth, two-space indent
// and no trailing newline, without creating a commented variant.
TEST_F(EngineConfigFile, AdditionsGoIntoExistingJsonSortedByKey) {
    write_text(root / "opencode.json", R"({"zeta": 1, "alpha": {"b": 2, "a": 1}})");
    ASSERT_TRUE(adjust_engine_config(root, "automation").ok());
    EXPECT_FALSE(fs::exists(root / "opencode.jsonc"));
    EXPECT_EQ(
        read_text(root / "opencode.json"),
        "{\n  \"alpha\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n  \"plugin\": [\n    \"opencode-scheduler\"\n  ],\n  \"zeta\": 1\n}");
}

// The link itself stays a symlink while the file it points to receives the change.
TEST_F(EngineConfigFile, SymlinkedConfigIsWrittenThrough) {
    write_text(root / "shared" / "opencode.json", "{}");
    fs::create_directories(root / "ws");
    fs::create_symlink(root / "shared" / "opencode.json", root / "ws" / "opencode.json");
    ASSERT_TRUE(adjust_engine_config(root / "ws", "automation").ok());
    EXPECT_TRUE(fs::is_symlink(root / "ws" / "opencode.json"));
    EXPECT_NE(read_text(root / "shared" / "opencode.json").find("opencode-scheduler"), std::string::npos);
}
