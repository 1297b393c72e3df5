/*
 * Tests the global workspace state file: id derivation, parse and serialize, load with migrations,
 * save, and local path normalization. Each id is "ws_" plus the first 12 hex digits of SHA-256
 * over a key built from a path or a remote's URL parts. With no file, load_workspace_state returns
 * a version-5 default. Otherwise it parses the file and runs migrate_loaded_state in memory, never
 * writing back. save_workspace_state writes pretty JSON with mode 0600 and leaves no other files.
 * Parse and read failures name the file and a reason, and the file keeps its bytes.
 */
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "workspace/state.h"
#include "workspace_fixture.h"

using namespace lanterna;
using namespace lanterna::testing;

namespace {

// The layout, key order and two-space indentation match what serialize_workspace_state emits, so
// the round trip can compare bytes. Every remote field appears, null or not.
const char* kFixture = R"({
  "version": 5,
  "selectedWorkspaceId": "ws_aaaaaaaaaaaa",
  "watchedWorkspaceId": "",
  "workspaces": [
    {
      "id": "ws_aaaaaaaaaaaa",
      "name": "Remote",
      "path": "",
      "preset": "remote",
      "createdAt": 1700000000000,
      "workspaceType": "remote",
      "remoteType": "opencode",
      "baseUrl": "http://h:1",
      "directory": null,
      "displayName": null,
      "quillionHostUrl": null,
      "quillionToken": "tok",
      "quillionClientToken": null,
      "quillionHostToken": null,
      "quillionWorkspaceId": null,
      "quillionWorkspaceName": null,
      "sandboxBackend": null,
      "sandboxRunId": null,
      "sandboxContainerName": null
    }
  ]
})";

}  // namespace

// The key rules: a remote directory is trimmed and appended after "::", a blank directory counts
// as absent, a quillion workspace id is trimmed, and an empty host still gives "quillion::".
TEST(WorkspaceIds, StableIdIsPrefixedSha256) {
    struct Case {
        std::string actual, key;
    } cases[] = {
        {stable_workspace_id("/tmp/x"), "/tmp/x"},
        {local_workspace_id("/home/a/project"), "/home/a/project"},
        {remote_workspace_id("http://h:1", std::string("  /srv  ")), "remote::http://h:1::/srv"},
        {remote_workspace_id("http://h:1", std::string("   ")), "remote::http://h:1"},
        {remote_workspace_id("http://h:1", std::nullopt), "remote::http://h:1"},
        {quillion_workspace_id("https://q", std::string(" w1 ")), "quillion::https://q::w1"},
        {quillion_workspace_id("https://q", std::nullopt), "quillion::https://q"},
        {quillion_workspace_id("", std::nullopt), "quillion::"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, "ws_" + sha256_hex(c.key).substr(0, 12)) << c.key;
        // "ws_" is 3 characters plus 12 hex digits, so the length is 15.
        EXPECT_EQ(c.actual.size(), 15u);
    }
    // SHA-256("abc") starts ba7816bf8f01.
    EXPECT_EQ(stable_workspace_id("abc"), "ws_ba7816bf8f01");
}

TEST_F(WorkspaceTest, RoundTripKeepsBytesAndKeyOrder) {
    auto parsed = parse_workspace_state(kFixture);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // Byte equality requires the serializer to keep the fixture's field order, its nulls, the
    // empty watchedWorkspaceId, and the absence of a trailing newline.
    EXPECT_EQ(serialize_workspace_state(*parsed), kFixture);
}

TEST_F(WorkspaceTest, DefaultStateWithoutFileWritesNothing) {
    auto state = load_workspace_state();
    ASSERT_TRUE(state.ok()) << state.error();
    // The default is version 5 with no selection and no workspaces.
    EXPECT_EQ(state->version, 5);
    EXPECT_TRUE(state->selected_workspace_id.empty());
    EXPECT_TRUE(state->workspaces.empty());
    EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(WorkspaceTest, SaveIsOwnerOnlyPrettyWithoutNewline) {
    WorkspaceState s;
    ASSERT_TRUE(save_workspace_state(s).ok());
    // Even the default state is written out in full, with an empty selection, an empty watched id,
    // an empty workspaces array and no trailing newline.
    EXPECT_EQ(
        read_state(),
        "{\n  \"version\": 5,\n  \"selectedWorkspaceId\": \"\",\n  \"watchedWorkspaceId\": \"\",\n  \"workspaces\": []\n}");
    EXPECT_EQ(file_mode(state_file()), 0600u);
    // No temporary files left beside it.
    int entries = 0;
    // The state file must be the only entry in its folder, so any temporary file used while saving
    // is gone afterwards.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(state_file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(WorkspaceTest, SaveRepairsWiderModeOfAnExistingFile) {
    write_state(R"({"workspaces": []})");
    // The file is widened to 0644 before saving, and the save narrows it back to 0600.
    fs::permissions(state_file(), fs::perms(0644));
    ASSERT_TRUE(save_workspace_state(*load_workspace_state()).ok());
    EXPECT_EQ(file_mode(state_file()), 0600u);
}

TEST_F(WorkspaceTest, LoadMigrations) {
    auto project = make_folder("project");
    auto real_id = local_workspace_id(project);
    // A "~/" path, an old id that is both selected (via activeId) and watched, no times.
    write_text(home / "proj" / ".keep", "");
    auto home_proj = fs::canonical(home / "proj").string();
    // The file uses activeId in place of selectedWorkspaceId and has no version. It also carries
    // an unknown top-level key, a blank remote directory, and createdAt on one entry only.
    write_state(R"({"activeId": "ws_old000000000", "watchedWorkspaceId": "ws_old000000000", "workspaces": [
        {"id": "ws_old000000000", "name": "P", "path": "~/proj", "preset": "starter"},
        {"id": ")" +
                real_id + R"(", "name": "Q", "path": ")" + project + R"(", "preset": "minimal", "createdAt": 42},
        {"id": "x", "name": "R", "path": "", "preset": "remote", "workspaceType": "remote", "baseUrl": "http://r", "directory": "   "}
    ], "unknownKey": 1})");
    auto before = read_state();
    auto state = load_workspace_state();
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(read_state(), before);  // the load writes nothing
    ASSERT_EQ(state->workspaces.size(), 3u);
    EXPECT_EQ(state->version, 5);
    // "~/proj" is expanded and canonicalized, and the id is recomputed from the result. The old id
    // was both selected and watched, and both references follow it to the new id.
    EXPECT_EQ(state->workspaces[0].path, home_proj);
    EXPECT_EQ(state->workspaces[0].id, local_workspace_id(home_proj));
    EXPECT_EQ(state->selected_workspace_id, state->workspaces[0].id);
    EXPECT_EQ(state->watched_workspace_id, state->workspaces[0].id);
    EXPECT_EQ(state->workspaces[1].created_at, 42u);
    // The remote's id is rebuilt from its base URL alone, because its whitespace-only directory
    // counts as absent.
    EXPECT_EQ(state->workspaces[2].id, stable_workspace_id("remote::http://r"));
    // Back-filled times: base = now - 3, position j gets base + j.
    ASSERT_TRUE(state->workspaces[0].created_at && state->workspaces[2].created_at);
    // Entry 1 keeps its stored 42. Only the two entries without a time are back-filled.
    EXPECT_EQ(*state->workspaces[2].created_at - *state->workspaces[0].created_at, 2u);
}

TEST_F(WorkspaceTest, MigrateSelectsFirstWhenIdsMovedAndNothingSelected) {
    WorkspaceState s;
    // Version 3 is below the current 5 and gets raised by the migration.
    s.version = 3;
    WorkspaceInfo w;
    w.id = "stale";
    w.name = "n";
    w.path = "/does/not/exist";
    w.preset = "starter";
    s.workspaces = {w};
    s.watched_workspace_id = "gone";
    // The path does not exist, so the id is keyed on it unchanged. Nothing is selected, so the
    // first workspace is chosen, and the stale watched id is replaced by the selected one.
    migrate_loaded_state(s, 1000);
    EXPECT_EQ(s.version, 5);
    EXPECT_EQ(s.workspaces[0].id, local_workspace_id("/does/not/exist"));
    EXPECT_EQ(s.selected_workspace_id, s.workspaces[0].id);
    EXPECT_EQ(s.watched_workspace_id, s.selected_workspace_id);
    // With one workspace and now = 1000, the base is 1000 - 1 and entry 0 gets 999. The base is
    // now minus the number of workspaces.
    EXPECT_EQ(s.workspaces[0].created_at, 999u);

    WorkspaceState high;
    high.version = 9;
    // A version above 5 is left as it is, and an empty workspace list passes through.
    migrate_loaded_state(high, 0);
    EXPECT_EQ(high.version, 9);
}

TEST_F(WorkspaceTest, BackFillOfTheMiddleOfThree) {
    WorkspaceState s;
    for (int i = 0; i < 3; ++i) {
        WorkspaceInfo w;
        w.path = "/nowhere/" + std::to_string(i);
        w.id = local_workspace_id(w.path);
        w.name = "n";
        w.preset = "starter";
        if (i != 1) w.created_at = 7;
        s.workspaces.push_back(w);
    }
    migrate_loaded_state(s, 10000);
    // Only the middle entry lacks a time. It gets base + 1 = 10000 - 3 + 1, while the others keep
    // 7 even though that is older.
    EXPECT_EQ(s.workspaces[1].created_at, 10000u - 3 + 1);
    EXPECT_EQ(s.workspaces[0].created_at, 7u);
}

TEST_F(WorkspaceTest, ParseErrorsNameTheFileAndTheReason) {
    auto file = state_file().string();
    struct Case {
        const char* text;
        std::string expected;
    } cases[] = {
        {R"({"version": 5})", "missing field `workspaces`"},
        {R"({"workspaces": [{"id": "a", "name": "b", "path": "c", "preset": "d", "workspaceType": "Local"}]})",
         "unknown variant `Local`, expected `local` or `remote`"},
        {R"({"workspaces": [{"id": "a", "name": "b", "path": "c", "preset": "d", "remoteType": "ssh"}]})",
         "unknown variant `ssh`, expected `opencode` or `quillion`"},
        {R"({"workspaces": [{"id": "a", "name": "b", "preset": "d"}]})", "missing field `path`"},
        {R"({"version": 256, "workspaces": []})", "invalid value: integer `256`, expected u8"},
        {R"({"selectedWorkspaceId": null, "workspaces": []})", "invalid type: null, expected a string"},
        {R"({"workspaces": [{"id": 1, "name": "b", "path": "c", "preset": "d"}]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"workspaces": [{"id": "a", "name": "b", "path": "c", "preset": "d", "createdAt": -1}]})",
         "invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : cases) {
        write_state(c.text);
        auto state = load_workspace_state();
        ASSERT_FALSE(state.ok()) << c.text;
        EXPECT_EQ(state.error(), "Failed to parse " + file + ": " + c.expected) << c.text;
        // A failed load leaves the file exactly as it was.
        EXPECT_EQ(read_state(), c.text);
    }
    write_state("{not json");
    auto broken = load_workspace_state();
    ASSERT_FALSE(broken.ok());
    // The syntax error's message comes from the JSON parser, so only the prefix is checked.
    EXPECT_EQ(broken.error().rfind("Failed to parse " + file + ": ", 0), 0u) << broken.error();
}

TEST_F(WorkspaceTest, UnreadableFileIsAReadError) {
    // A directory in place of the file makes the read itself fail, which gives "Failed to read"
    // and not a parse error.
    fs::create_directories(state_file());  // a folder where the file should be
    auto state = load_workspace_state();
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().rfind("Failed to read " + state_file().string() + ": ", 0), 0u) << state.error();
}

TEST_F(WorkspaceTest, NormalizeLocalPath) {
    auto project = make_folder("real");
    fs::create_directory_symlink(project, root / "link");
    fs::create_directories(home / "h");
    auto home_h = fs::canonical(home / "h").string();
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"   ", ""},
        {"  " + (root / "link").string() + "  ", project},
        {"~", fs::canonical(home).string()},
        {"~/h", home_h},
        {"~///h", home_h},
        {"~\\h", home_h},
        {"/no/such/folder", "/no/such/folder"},
        {"~other", "~other"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_local_path(c.input), c.expected) << c.input;
    // A whitespace-only HOME is treated as unset, and USERPROFILE is used instead.
    set_env("HOME", "   ");
    set_env("USERPROFILE", home.string());
    EXPECT_EQ(normalize_local_path("~/h"), home_h);
}

TEST(WorkspaceListJson, WatchedIdLeftOutWhenBlank) {
    // A watched id that is empty or whitespace is left out of the list JSON, but selectedId is
    // always written, even when empty.
    for (const char* watched : {"", "  "}) {
        WorkspaceState s;
        s.selected_workspace_id = "x";
        s.watched_workspace_id = watched;
        EXPECT_EQ(to_compact_json(workspace_list_to_json(workspace_list(s))), R"({"selectedId":"x","workspaces":[]})");
    }
    WorkspaceState s;
    s.watched_workspace_id = "w";
    EXPECT_EQ(to_compact_json(workspace_list_to_json(workspace_list(s))),
              R"({"selectedId":"","watchedId":"w","workspaces":[]})");
}

TEST_F(WorkspaceTest, LoadKeepsDuplicatesAndReadsMinimalFile) {
    auto project = make_folder("same");
    fs::create_directory_symlink(project, root / "alias");
    // Two entries name the same folder, the second through a symlink with a trailing slash. Both
    // are kept after normalization, with the same path and id, so loading does not remove
    // duplicates.
    write_state(R"({"workspaces": [
        {"id": "a", "name": "A", "path": ")" +
                project + R"(", "preset": "starter"},
        {"id": "b", "name": "B", "path": ")" +
                (root / "alias").string() + R"(/", "preset": "starter"}]})");
    auto state = load_workspace_state();
    ASSERT_TRUE(state.ok()) << state.error();
    ASSERT_EQ(state->workspaces.size(), 2u);
    EXPECT_EQ(state->workspaces[0].id, local_workspace_id(project));
    EXPECT_EQ(state->workspaces[1].id, state->workspaces[0].id);
    EXPECT_EQ(state->workspaces[1].path, project);

    // A file with only workspaces loads with version 5 and empty ids.
    write_state(R"({"workspaces": []})");
    auto minimal = load_workspace_state();
    ASSERT_TRUE(minimal.ok());
    EXPECT_EQ(minimal->version, 5);
    EXPECT_EQ(minimal->selected_workspace_id, "");
    EXPECT_EQ(minimal->watched_workspace_id, "");
}
