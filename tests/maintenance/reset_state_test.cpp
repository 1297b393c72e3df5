/*
 * Exercises the reset commands that register_reset_commands adds: reset_quillion_state in its two
 * modes, remove_paths, and the nuke command that deletes engine folders and then exits. The
 * ResetStateTest fixture puts a file in each of the cache, config, data and orchestrator folders.
 * It calls commands through a Registry, with an AppState that holds the three managers.
 * set_process_exit swaps the exit call for a lambda so the nuke tests can record the code instead
 * of ending the run, and TearDown clears it with nullptr. A second fixture starts a fake router
 * and checks that the reset stops it.
 */
#include <gtest/gtest.h>

#include <optional>

#include <unistd.h>
#include "commands/families.h"

#include "core/files.h"
#include "core/text.h"
#include "maintenance/state_reset.h"
#include "opencode_router/opencode_router_manager.h"
#include "orchestrator/orchestrator_manager.h"
#include "paths/paths.h"
#include "quillion_server/quillion_server_manager.h"
#include "support/temp_env.h"

namespace lanterna {
namespace {

using testing::write_text;

class ResetStateTest : public testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        // QUILLION_DATA_DIR moves the orchestrator folder under root so its removal can be
        // checked.
        set_env("QUILLION_DATA_DIR", (root / "orch").string());
        for (auto dir : {*app_cache_dir(), *app_config_dir(), *app_data_dir(), root / "orch"})
            write_text(dir / "some-file.json", "{}");
        registry_ = std::make_unique<Registry>();
        register_reset_commands(*registry_);
    }
    void TearDown() override {
        set_process_exit(nullptr);
        TempEnvTest::TearDown();
    }
    // Each call builds a fresh AppState from the fixture's managers, so every command sees the
    // same managers across calls.
    Result<Json> call(const std::string& name, const Json& args) {
        AppState state;
        state.set(&orchestrator_);
        state.set(&quillion_);
        state.set(&router_);
        return registry_->call(name, args, state);
    }
    OrchestratorManager orchestrator_;
    QuillionServerManager quillion_;
    OpenCodeRouterManager router_;
    std::unique_ptr<Registry> registry_;
};

TEST_F(ResetStateTest, ModeIsCheckedBeforeAnythingIsRemoved) {
    auto refused = call("reset_quillion_state", Json{{"mode", "All"}});
    ASSERT_FALSE(refused.ok());
    // A mode with the wrong case is refused and the cache folder still exists, so the mode is
    // checked before anything is removed.
    EXPECT_EQ(refused.error(), "mode must be 'onboarding' or 'all'");
    EXPECT_TRUE(path_exists(*app_cache_dir()));
    // A missing mode is caught by the registry's argument check, which names both the key and the
    // command.
    auto missing = call("reset_quillion_state", Json::object());
    EXPECT_EQ(
        missing.error(),
        "invalid args `mode` for command `reset_quillion_state`: command reset_quillion_state missing required key mode");
}

TEST_F(ResetStateTest, OnboardingKeepsDataAndOrchestratorFolders) {
    // Data and local-data share a folder on this platform, so only the orchestrator folder can survive.
    auto done = call("reset_quillion_state", Json{{"mode", "onboarding"}});
    ASSERT_TRUE(done.ok()) << done.error();
    // Success carries a null JSON value.
    EXPECT_TRUE(done->is_null());
    EXPECT_FALSE(path_exists(*app_cache_dir()));
    EXPECT_FALSE(path_exists(*app_config_dir()));
    EXPECT_TRUE(path_exists(root / "orch" / "some-file.json"));
}

TEST_F(ResetStateTest, AllWithSpacesRemovesEveryFolder) {
    // The mode is trimmed before matching, though its case is not folded, as the refused mode
    // above shows.
    auto done = call("reset_quillion_state", Json{{"mode", "  all "}});
    ASSERT_TRUE(done.ok()) << done.error();
    for (auto dir : {*app_cache_dir(), *app_config_dir(), *app_data_dir(), root / "orch"})
        EXPECT_FALSE(path_exists(dir)) << dir;
    // A second reset finds nothing and still succeeds.
    EXPECT_TRUE(call("reset_quillion_state", Json{{"mode", "all"}}).ok());
}

TEST_F(ResetStateTest, LinkAtAPathIsRemovedNotFollowed) {
    // A link at a path is removed as a file, never followed.
    auto outside = root / "outside";
    write_text(outside / "keep.txt", "x");
    std::filesystem::remove_all(*app_cache_dir());
    std::filesystem::create_directories(app_cache_dir()->parent_path());
    // The cache folder is replaced by a link to a folder outside; after the reset the link is gone
    // and the target's file remains.
    std::filesystem::create_directory_symlink(outside, *app_cache_dir());
    ASSERT_TRUE(call("reset_quillion_state", Json{{"mode", "onboarding"}}).ok());
    EXPECT_TRUE(path_exists(outside / "keep.txt"));
    EXPECT_FALSE(path_exists(*app_cache_dir()));
}

TEST_F(ResetStateTest, RemovePathReportsTheFailingFolder) {
    auto locked = root / "locked";
    write_text(locked / "inner" / "f", "x");
    // locked is left readable and searchable but not writable, so its entries cannot be unlinked
    // and removing inner fails.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // The absent paths raise no error, and permissions are restored before any assertion so
    // cleanup still works when a check fails.
    auto st = remove_paths({root / "absent", locked / "inner", root / "never"});
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    // Root ignores folder permissions, so the failure cannot be produced there.
    if (::geteuid() == 0) GTEST_SKIP() << "root may remove anything";
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(starts_with(st.error(), "Failed to remove directory " + (locked / "inner").string() + ": "))
        << st.error();
}

TEST_F(ResetStateTest, FirstRemovalFailureEndsTheList) {
    // A kernel file cannot be unlinked, not even by root.
    write_text(root / "first" / "f", "x");
    write_text(root / "last" / "f", "x");
    auto st = remove_paths({root / "first", "/proc/sys/kernel/hostname", root / "last"});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(starts_with(st.error(), "Failed to remove file /proc/sys/kernel/hostname: ")) << st.error();
    // Removal follows list order and stops at the first error: first is already gone and last is
    // untouched.
    EXPECT_FALSE(path_exists(root / "first"));
    EXPECT_TRUE(path_exists(root / "last" / "f")) << "later paths are left";
}

TEST_F(ResetStateTest, NukeRemovesEngineFoldersAndExits) {
    write_text(root / "xdg-config" / "opencode" / "opencode.json", "{}");
    write_text(home / ".local" / "state" / "opencode" / "x", "");
    write_text(home / "Lanterna" / "Welcome" / ".opencode" / "quillion.json", "{}");
    write_text(home / "Lanterna" / "Welcome" / "notes.md", "mine");
    std::optional<int> exit_code;
    set_process_exit([&](int code) { exit_code = code; });
    // The engine config, the engine state and the workspace engine file all go, the user's note
    // beside that file stays, the orchestrator folder goes, and the exit lambda sees code 0.
    auto done = call("nuke_quillion_and_opencode_config_and_exit", Json::object());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(exit_code, 0);
    EXPECT_FALSE(path_exists(root / "xdg-config" / "opencode"));
    EXPECT_FALSE(path_exists(home / ".local" / "state" / "opencode"));
    EXPECT_FALSE(path_exists(home / "Lanterna" / "Welcome" / ".opencode" / "quillion.json"));
    EXPECT_TRUE(path_exists(home / "Lanterna" / "Welcome" / "notes.md"));
    EXPECT_FALSE(path_exists(root / "orch"));
}

TEST_F(ResetStateTest, NukeInDevelopmentModeKeepsTheUserEngineFolders) {
    // In dev mode the engine's user folders (XDG config and ~/.config) are kept, while the app
    // cache is still removed.
    set_env("QUILLION_DEV_MODE", "yes");
    write_text(root / "xdg-config" / "opencode" / "opencode.json", "{}");
    write_text(home / ".config" / "opencode" / "opencode.json", "{}");
    std::optional<int> exit_code;
    set_process_exit([&](int code) { exit_code = code; });
    ASSERT_TRUE(call("nuke_quillion_and_opencode_config_and_exit", Json::object()).ok());
    EXPECT_EQ(exit_code, 0);
    EXPECT_TRUE(path_exists(root / "xdg-config" / "opencode" / "opencode.json"));
    EXPECT_TRUE(path_exists(home / ".config" / "opencode" / "opencode.json"));
    EXPECT_FALSE(path_exists(*app_cache_dir()));
}

TEST_F(ResetStateTest, NukePathsHaveNoDuplicates) {
    auto paths = nuke_paths(false);
    ASSERT_TRUE(paths.ok());
    // Every pair is compared, so each path must appear once as an exact path value.
    for (std::size_t i = 0; i < paths->size(); ++i)
        for (std::size_t j = i + 1; j < paths->size(); ++j) EXPECT_NE((*paths)[i], (*paths)[j]);
}

}  // namespace
}  // namespace lanterna

#include "runtime/sidecar_test_fakes.h"

namespace lanterna {
namespace {

class ResetStopsChildrenTest : public testing::SidecarTest {};

TEST_F(ResetStopsChildrenTest, RunningRouterIsStoppedBeforeFoldersGo) {
    // A fake router is written under root and started on a workspace folder; it is the only
    // manager set in the AppState.
    testing::write_fake_sidecar(root, "zudivodu-rozaza", testing::kFakeRouter);
    std::filesystem::create_directories(root / "ws");
    OpenCodeRouterManager router;
    auto started = router.start({(root / "ws").string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(started.ok()) << started.error();
    AppState state;
    state.set(&router);
    ASSERT_TRUE(reset_quillion_state("onboarding", state).ok());
    auto info = router.snapshot();
    // After the onboarding reset the router reports neither running nor a health port, so the
    // reset stopped it.
    EXPECT_FALSE(info.running);
    EXPECT_FALSE(info.health_port);
}

}  // namespace
}  // namespace lanterna
