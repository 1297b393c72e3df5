/*
 * Tests the per-workspace Quillion config that sits at quillion_config_path(folder). Reading with
 * no file returns a default built from the trimmed folder and writes nothing. Parsing fails with
 * fixed messages for missing fields and wrong types. Every write replaces the whole file with
 * two-space-indented JSON, no trailing newline and mode 0600. Adding an authorized root reads,
 * appends and rewrites the file, so unknown keys are dropped while reload survives. When the file
 * does not parse, add and read fail with the same message and the file keeps its bytes.
 */
#include <gtest/gtest.h>

#include "workspace/quillion_commands.h"
#include "workspace/quillion_config.h"
#include "workspace_fixture.h"

using namespace lanterna;
using namespace lanterna::testing;

class QuillionConfig : public WorkspaceTest {
protected:
    fs::path file(const std::string& folder) { return quillion_config_path(folder); }
};

TEST_F(QuillionConfig, ReadDefaultWithoutFileWritesNothing) {
    // The ws folder is never created, so this checks that a read with no config file has no side
    // effects on disk.
    auto folder = (root / "ws").string();
    // The padding shows the path is trimmed first; the trimmed folder becomes the default config's
    // sole authorized root.
    auto config = workspace_quillion_read("  " + folder + " ");
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(to_compact_json(quillion_config_to_json(*config)),
              R"({"version":1,"workspace":null,"authorizedRoots":[")" + folder + R"("]})");
    EXPECT_FALSE(fs::exists(root / "ws"));
    // A path that is blank after trimming is rejected before any file access.
    EXPECT_EQ(workspace_quillion_read(" ").error(), "workspacePath is required");
}

// Versions other than 1 are accepted and unknown keys dropped. A reload object gets null for its
// absent fields, while "reload": null leaves the key out of the output entirely. A workspace
// object gains null createdAt and preset.
TEST_F(QuillionConfig, ParseTable) {
    struct Case {
        const char* text;
        std::string out_or_error;
        bool ok;
    } cases[] = {
        {R"({"version": 2, "extra": true})", R"({"version":2,"workspace":null,"authorizedRoots":[]})", true},
        {R"({"version": 1, "reload": {"auto": true}})",
         R"({"version":1,"workspace":null,"authorizedRoots":[],"reload":{"auto":true,"resume":null}})", true},
        {R"({"version": 1, "workspace": {"name": "n"}, "reload": null})",
         R"({"version":1,"workspace":{"name":"n","createdAt":null,"preset":null},"authorizedRoots":[]})", true},
        {R"({"authorizedRoots": []})", "missing field `version`", false},
        {R"({"version": -1})", "invalid value: integer `-1`, expected u32", false},
        {R"({"version": 1, "authorizedRoots": [1]})", "invalid type: integer `1`, expected a string", false},
        {R"({"version": 1, "reload": {"auto": "yes"}})", "invalid type: string \"yes\", expected a boolean", false},
    };
    // ASSERT on ok() ends the case before *parsed or error() is read from the wrong kind of
    // result.
    for (const auto& c : cases) {
        auto parsed = parse_quillion_config(c.text);
        ASSERT_EQ(parsed.ok(), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(to_compact_json(quillion_config_to_json(*parsed)), c.out_or_error) << c.text;
        else
            EXPECT_EQ(parsed.error(), c.out_or_error) << c.text;
    }
}

// The existing file's unknown key and its authorizedRoots both vanish, so the write does not merge
// with what was on disk. Version 3 is written as given.
TEST_F(QuillionConfig, WriteReplacesWholeFileOwnerOnly) {
    auto folder = make_folder("ws");
    write_text(file(folder), R"({"version": 1, "unknown": 1, "authorizedRoots": ["/a"]})");
    WorkspaceQuillionConfig config;
    config.version = 3;
    config.reload = WorkspaceQuillionReload{true, std::nullopt};
    auto r = workspace_quillion_write(folder, config);
    ASSERT_TRUE(r.ok()) << r.error();
    // The result has the same shape as a command run: ok, status 0, a "Wrote <path>" stdout and an
    // empty stderr.
    EXPECT_EQ(to_compact_json(*r),
              R"({"ok":true,"status":0,"stdout":"Wrote )" + file(folder).string() + R"(","stderr":""})");
    EXPECT_EQ(
        read_text(file(folder)),
        "{\n  \"version\": 3,\n  \"workspace\": null,\n  \"authorizedRoots\": [],\n  \"reload\": {\n    \"auto\": true,\n    \"resume\": null\n  }\n}");
    // Owner-only mode holds even though the file already existed before this write.
    EXPECT_EQ(file_mode(file(folder)), 0600u);
}

// Duplicates are found by exact match after trimming. " /other  " trims to "/other" and is
// skipped, but "/other/" differs as text and is appended, so paths are not normalized.
TEST_F(QuillionConfig, AddAuthorizedRootTable) {
    auto folder = make_folder("ws");
    auto r = workspace_add_authorized_root(folder, folder);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(to_compact_json(*r), R"({"ok":true,"status":0,"stdout":"Updated authorizedRoots","stderr":""})");
    EXPECT_EQ(read_quillion_config(folder)->authorized_roots, std::vector<std::string>{folder});

    ASSERT_TRUE(workspace_add_authorized_root(folder, "/other").ok());
    ASSERT_TRUE(workspace_add_authorized_root(folder, " /other  ").ok());
    ASSERT_TRUE(workspace_add_authorized_root(folder, "/other/").ok());
    EXPECT_EQ(read_quillion_config(folder)->authorized_roots, (std::vector<std::string>{folder, "/other", "/other/"}));

    // Both arguments are blank here, yet the workspace error is reported, so workspacePath is
    // checked before folderPath.
    EXPECT_EQ(workspace_add_authorized_root(" ", "").error(), "workspacePath is required");
    EXPECT_EQ(workspace_add_authorized_root(folder, "  ").error(), "folderPath is required");
}

TEST_F(QuillionConfig, AddAuthorizedRootDropsUnknownKeysButKeepsReload) {
    auto folder = make_folder("ws");
    // The reload object lacks auto, so the rewrite below shows it as null; "/b" is appended after
    // the existing "/a".
    write_text(file(folder), R"({"version": 1, "x": 2, "reload": {"resume": false}, "authorizedRoots": ["/a"]})");
    ASSERT_TRUE(workspace_add_authorized_root(folder, "/b").ok());
    EXPECT_EQ(read_text(file(folder)),
              "{\n  \"version\": 1,\n  \"workspace\": null,\n  \"authorizedRoots\": [\n    \"/a\",\n    \"/b\"\n  ],\n"
              "  \"reload\": {\n    \"auto\": null,\n    \"resume\": false\n  }\n}");
}

TEST_F(QuillionConfig, UnparsableFileIsReportedAndLeftUntouched) {
    auto folder = make_folder("ws");
    struct Case {
        const char* text;
        std::string reason;
    } cases[] = {
        {R"({"authorizedRoots": ["/precious"]})", "missing field `version`"},
        {"{broken", ""},
    };
    for (const auto& c : cases) {
        write_text(file(folder), c.text);
        auto r = workspace_add_authorized_root(folder, "/new");
        ASSERT_FALSE(r.ok()) << c.text;
        // rfind(prefix, 0) == 0 is a starts-with test.
        EXPECT_EQ(r.error().rfind("Failed to parse " + file(folder).string() + ": " + c.reason, 0), 0u) << r.error();
        EXPECT_EQ(read_text(file(folder)), c.text);
        auto read = workspace_quillion_read(folder);
        ASSERT_FALSE(read.ok());
        // workspace_quillion_read and workspace_add_authorized_root report the very same parse
        // error.
        EXPECT_EQ(read.error(), r.error());
    }
}

TEST_F(QuillionConfig, CreatedConfigNamesTheFolder) {
    struct Case {
        std::string folder, name;
    } cases[] = {{"/a/b/proj", "proj"}, {"/", "Workspace"}, {"/a/b/", "b"}};
    for (const auto& c : cases) {
        auto config = created_quillion_config(c.folder, "minimal", 9);
        EXPECT_EQ(config.workspace->name, c.name) << c.folder;
        EXPECT_EQ(config.authorized_roots, std::vector<std::string>{c.folder});
        EXPECT_FALSE(config.reload);
    }
}

// The .opencode folder is a symlink. The config file appears in the link target, so the write goes
// through the link instead of replacing it.
TEST_F(QuillionConfig, SymlinkedOpencodeFolderIsWrittenThrough) {
    auto folder = make_folder("ws");
    auto shared = make_folder("shared");
    fs::create_directory_symlink(shared, fs::path(folder) / ".opencode");
    ASSERT_TRUE(workspace_add_authorized_root(folder, "/x").ok());
    EXPECT_TRUE(fs::exists(fs::path(shared) / "quillion.json"));
}
