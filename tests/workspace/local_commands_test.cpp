/*
 * Exercises the local workspace commands by direct call: bootstrap, create, selection, activation,
 * display names and forgetting. Each test checks the returned list together with what lands on
 * disk: the state file, the folder's workspace file and engine config. Commands that start or stop
 * watching take the fixture's single WorkspaceWatchState, and watched_root reports the folder
 * currently watched, if any.
 */
#include <gtest/gtest.h>

#include "core/json5.h"
#include "workspace/engine_config_preset.h"
#include "workspace/local_commands.h"
#include "workspace/quillion_config.h"
#include "workspace/remote_commands.h"
#include "workspace/watch.h"
#include "workspace_fixture.h"

using namespace lanterna;
using namespace lanterna::testing;

namespace {

class LocalCommands : public WorkspaceTest {
protected:
    // One watch state shared by the commands of a test, so activation, forgetting and bootstrap
    // act on the same watcher.
    WorkspaceWatchState watch;

    // Creates a local workspace and records any failure; on error it returns an empty list, so
    // later checks fail instead of reading an error result.
    WorkspaceList create(const std::string& folder, const std::string& preset = "starter",
                         const std::string& name = "W") {
        auto list = workspace_create({folder, name, preset});
        EXPECT_TRUE(list.ok()) << list.error();
        return list.ok() ? *list : WorkspaceList{};
    }
    // Creates a remote workspace from a base URL alone and returns the id the command selected.
    std::string remote(const std::string& url) {
        RemoteFields f;
        f.base_url = url;
        return workspace_create_remote(f)->selected_id;
    }
};

}  // namespace

// With no state file, bootstrap writes the default state and watches nothing.
TEST_F(LocalCommands, BootstrapOnEmptyMachineWritesDefaultFile) {
    auto list = workspace_bootstrap(watch);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(to_compact_json(workspace_list_to_json(*list)), R"({"selectedId":"","workspaces":[]})");
    EXPECT_EQ(
        read_state(),
        "{\n  \"version\": 5,\n  \"selectedWorkspaceId\": \"\",\n  \"watchedWorkspaceId\": \"\",\n  \"workspaces\": []\n}");
    EXPECT_FALSE(watch.watched_root());
}

// Selected and watched ids that name no workspace are both repaired to the first record, and that
// folder becomes watched.
TEST_F(LocalCommands, BootstrapRepairsStaleIdsAndWatchesFirst) {
    auto a = make_folder("a");
    auto b = make_folder("b");
    create(a);
    create(b);
    auto state = *load_workspace_state();
    state.selected_workspace_id = "ws_gone";
    state.watched_workspace_id = "ws_gone_too";
    ASSERT_TRUE(save_workspace_state(state).ok());
    auto list = workspace_bootstrap(watch);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(list->selected_id, local_workspace_id(a));
    EXPECT_EQ(list->watched_id, local_workspace_id(a));
    EXPECT_EQ(watch.watched_root(), a);
}

TEST_F(LocalCommands, CreateWritesFolderConfigsAndSelects) {
    auto folder = (root / "new" / "proj").string();
    // Spaces around the path and name are trimmed and a blank preset becomes "starter"; missing
    // parent folders are created.
    auto list = create("  " + folder + "  ", "  ", "  My Project ");
    // Stored paths and ids use the canonical path.
    auto real = fs::canonical(folder).string();
    ASSERT_EQ(list.workspaces.size(), 1u);
    const auto& w = list.workspaces[0];
    EXPECT_EQ(w.id, local_workspace_id(real));
    EXPECT_EQ(w.name, "My Project");
    EXPECT_EQ(w.path, real);
    EXPECT_EQ(w.preset, "starter");
    EXPECT_EQ(list.selected_id, w.id);
    EXPECT_FALSE(list.watched_id);  // creation does not activate
    EXPECT_TRUE(fs::is_directory(fs::path(real) / ".opencode" / "skills"));

    auto quillion = read_quillion_config(real);
    ASSERT_TRUE(quillion.ok()) << quillion.error();
    // The workspace file takes its name from the folder, not from the name given, and shares the
    // record's createdAt.
    EXPECT_EQ(quillion->workspace->name, "proj");
    EXPECT_EQ(quillion->workspace->preset, "starter");
    EXPECT_EQ(quillion->workspace->created_at, w.created_at);
    EXPECT_EQ(quillion->authorized_roots, std::vector<std::string>{real});
    EXPECT_EQ(file_mode(quillion_config_path(real)), 0600u);

    auto config = read_text(fs::path(real) / "opencode.jsonc");
    // A new engine config is written as the commented variant, with keys sorted at every depth.
    EXPECT_EQ(config, R"({
  "$schema": "https://opencode.ai/config.json",
  "mcp": {
    "chrome-devtools": {
      "command": [
        "npx",
        "-y",
        "chrome-devtools-mcp@latest"
      ],
      "type": "local"
    }
  },
  "plugin": [
    "opencode-scheduler"
  ]
})");
}

// Creating again for the same folder replaces the record's name instead of adding a record, and
// the plugin stays listed once.
TEST_F(LocalCommands, CreateTwiceKeepsOneEntryAndOnePlugin) {
    auto folder = make_folder("twice");
    create(folder);
    write_text(fs::path(folder) / ".opencode" / "quillion.json", R"({"version": 7})");
    auto list = create(folder, "automation", "Again");
    ASSERT_EQ(list.workspaces.size(), 1u);
    EXPECT_EQ(list.workspaces[0].name, "Again");
    auto config = parse_json5(read_text(fs::path(folder) / "opencode.jsonc"));
    EXPECT_EQ((*config)["plugin"], Json::array({"opencode-scheduler"}));
    // An existing workspace configuration stays as it is.
    EXPECT_EQ(read_text(fs::path(folder) / ".opencode" / "quillion.json"), R"({"version": 7})");
}

TEST_F(LocalCommands, CreateThroughSymlinkStoresRealPath) {
    auto real = make_folder("target");
    fs::create_directory_symlink(real, root / "alias");
    auto list = create((root / "alias").string());
    EXPECT_EQ(list.workspaces[0].path, real);
    EXPECT_EQ(list.workspaces[0].id, local_workspace_id(real));
}

// A leading ~ expands to the home folder; no folder named ~ may appear in the current directory.
TEST_F(LocalCommands, CreateWithHomePrefixMakesTheFolderInHome) {
    auto list = create("~/from-home");
    auto real = fs::canonical(home / "from-home").string();
    EXPECT_EQ(list.workspaces[0].path, real);
    EXPECT_TRUE(fs::exists(fs::path(real) / ".opencode" / "quillion.json"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "~"));
}

TEST_F(LocalCommands, CreateValidationAndFolderErrors) {
    EXPECT_EQ(workspace_create({"  ", "n", "starter"}).error(), "folderPath is required");
    EXPECT_EQ(workspace_create({"/x", " ", "starter"}).error(), "name is required");
    write_text(root / "file", "x");
    auto r = workspace_create({(root / "file" / "sub").string(), "n", "starter"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to create workspace folder: ", 0), 0u) << r.error();
    // A failed folder creation must not leave a state file behind.
    EXPECT_FALSE(fs::exists(state_file()));
}

// Unparsable or non-object engine configs are left byte for byte, while creation still succeeds
// and writes the workspace file.
TEST_F(LocalCommands, CreateLeavesUnparsableEngineConfigUntouched) {
    struct Case {
        const char* file;
        const char* content;
    } cases[] = {
        {"opencode.jsonc", "{ this is : not json5 ,,, "},
        {"opencode.json", "[1, 2, 3]"},
        {"opencode.jsonc", "\"just a string\""},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto folder = make_folder("broken" + std::to_string(i++));
        write_text(fs::path(folder) / c.file, c.content);
        auto list = create(folder);
        EXPECT_EQ(list.selected_id, local_workspace_id(folder)) << c.content;
        EXPECT_EQ(read_text(fs::path(folder) / c.file), c.content);
        EXPECT_TRUE(fs::exists(quillion_config_path(folder)));
    }
}

TEST_F(LocalCommands, SetSelectedActiveDisplayNameAndForget) {
    auto a = make_folder("a");
    auto b = make_folder("b");
    auto c = make_folder("c");
    create(a);
    create(b);
    create(c);
    auto id_a = local_workspace_id(a), id_b = local_workspace_id(b), id_c = local_workspace_id(c);

    EXPECT_EQ(workspace_set_selected("  " + id_a + " ")->selected_id, id_a);
    EXPECT_EQ(workspace_set_selected(" ").error(), "workspaceId is required");
    EXPECT_EQ(workspace_set_selected("WS_" + id_a.substr(3)).error(), "Unknown workspaceId");  // case-sensitive

    // Runtime activation records the watched id and starts watching that folder.
    auto active = workspace_set_runtime_active(id_a, watch);
    ASSERT_TRUE(active.ok()) << active.error();
    EXPECT_EQ(active->watched_id, id_a);
    EXPECT_EQ(watch.watched_root(), a);
    EXPECT_EQ(workspace_set_runtime_active("nope", watch).error(), "Unknown workspaceId");

    auto named = workspace_update_display_name(id_b, std::string("  Bee  "));
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(find_workspace(*load_workspace_state(), id_b)->display_name, "Bee");
    // Both an absent name and a blank one clear the display name; the name is set back before the
    // next round, so each clear starts from a named record.
    for (auto cleared : {std::optional<std::string>{}, std::optional<std::string>{"   "}}) {
        ASSERT_TRUE(workspace_update_display_name(id_b, cleared).ok());
        EXPECT_FALSE(find_workspace(*load_workspace_state(), id_b)->display_name);
        ASSERT_TRUE(workspace_update_display_name(id_b, std::string("Bee")).ok());
    }

    // Forget the selected and watched one: the first remaining is selected and watched.
    auto forgot = workspace_forget(id_a, watch);
    ASSERT_TRUE(forgot.ok()) << forgot.error();
    EXPECT_EQ(forgot->selected_id, id_b);
    EXPECT_EQ(forgot->watched_id, id_b);
    EXPECT_EQ(watch.watched_root(), b);
    EXPECT_TRUE(fs::exists(fs::path(a) / ".opencode"));  // folder untouched
    // Forgetting the rest leaves an empty list and nothing watched.
    ASSERT_TRUE(workspace_forget(id_b, watch).ok());
    auto last = workspace_forget(id_c, watch);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(to_compact_json(workspace_list_to_json(*last)), R"({"selectedId":"","workspaces":[]})");
    EXPECT_FALSE(watch.watched_root());
}

// A blank id clears the watched id and stops watching; a remote id is recorded as watched, yet no
// folder is watched.
TEST_F(LocalCommands, ActivatingNothingOrRemoteStopsWatching) {
    auto a = make_folder("a");
    create(a);
    ASSERT_TRUE(workspace_set_active(local_workspace_id(a), watch).ok());
    EXPECT_TRUE(watch.watched_root());
    auto cleared = workspace_set_runtime_active("  ", watch);
    ASSERT_TRUE(cleared.ok());
    EXPECT_FALSE(cleared->watched_id);
    EXPECT_FALSE(watch.watched_root());

    ASSERT_TRUE(workspace_set_runtime_active(local_workspace_id(a), watch).ok());
    auto rid = remote("http://host:4096");
    auto r = workspace_set_runtime_active(rid, watch);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->watched_id, rid);
    EXPECT_FALSE(watch.watched_root());
}

// The watched id is saved before the watch attempt fails, so the state keeps it while the call
// returns the error.
TEST_F(LocalCommands, WatchFailureIsReportedAfterTheSave) {
    auto a = make_folder("gone");
    create(a);
    fs::remove_all(a);
    auto r = workspace_set_runtime_active(local_workspace_id(a), watch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to watch workspace root: ", 0), 0u) << r.error();
    EXPECT_EQ(load_workspace_state()->watched_workspace_id, local_workspace_id(a));
}

// A file in place of the hidden folder fails that watch, yet the root stays watched.
TEST_F(LocalCommands, OpencodeThatCannotBeWatchedIsReportedAndRootStaysWatched) {
    auto a = make_folder("a");
    create(a);
    fs::remove_all(fs::path(a) / ".opencode");
    write_text(fs::path(a) / ".opencode", "a file, not a folder");
    auto r = workspace_set_runtime_active(local_workspace_id(a), watch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to watch .opencode: Not a directory", 0), 0u) << r.error();
    EXPECT_EQ(watch.watched_root(), a);
}

// A state file that parses as JSON but has the wrong shape makes each command fail with the
// parser's message and the file's path, and the file is left unchanged.
TEST_F(LocalCommands, CommandsFailOnBrokenStateFileWithoutTouchingIt) {
    write_state("{\"workspaces\": 3}");
    auto expected = "Failed to parse " + state_file().string() + ": invalid type: integer `3`, expected a sequence";
    EXPECT_EQ(workspace_bootstrap(watch).error(), expected);
    EXPECT_EQ(workspace_set_selected("x").error(), expected);
    EXPECT_EQ(read_state(), "{\"workspaces\": 3}");
}
