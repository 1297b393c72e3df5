/*
 * Carries out the workspace commands on the saved WorkspaceState. Each command loads the state,
 * changes it, saves it and answers with workspace_list, logging a request line and a completion
 * line through workspace_progress. Commands that can change which workspace is watched also
 * re-point the watcher after saving, through save_and_watch; creation, selection and renaming only
 * save. The pure helpers repair_bootstrap_ids and forget_workspace keep the selected and watched
 * ids pointing at listed workspaces.
 */
#include "workspace/local_commands.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "workspace/engine_config_preset.h"
#include "workspace/progress.h"
#include "workspace/quillion_config.h"
#include "workspace/watch.h"

namespace lanterna {

// Callers must use the returned id rather than the raw text: " a " passes validation and yields
// "a".
Result<std::string> validate_workspace_id(const WorkspaceState& state, const std::string& raw_id) {
    auto id = trim(raw_id);
    if (id.empty()) return make_error("workspaceId is required");
    if (!has_workspace(state, id)) return make_error("Unknown workspaceId");
    return id;
}

static std::string first_id_or_empty(const WorkspaceState& state) {
    return state.workspaces.empty() ? std::string() : state.workspaces.front().id;
}

// Saves, re-points the watcher at the saved state and answers its list. A watcher failure is
// reported after the save, which stays.
static Result<WorkspaceList> save_and_watch(WorkspaceState state, WorkspaceWatchState& watch) {
    TRY_STATUS(save_workspace_state(state));
    TRY_STATUS(update_workspace_watcher(watch, state));
    return workspace_list(std::move(state));
}

void repair_bootstrap_ids(WorkspaceState& state) {
    // Order matters: the selected id is repaired first, so a dangling watched id falls back to it.
    // With workspaces [a, c], selected "b" and watched "x", both become "a".
    if (!has_workspace(state, state.selected_workspace_id)) state.selected_workspace_id = first_id_or_empty(state);
    if (!has_workspace(state, state.watched_workspace_id)) state.watched_workspace_id = state.selected_workspace_id;
}

Result<WorkspaceList> workspace_bootstrap(WorkspaceWatchState& watch) {
    workspace_progress("bootstrap");
    TRY(auto state, load_workspace_state());
    repair_bootstrap_ids(state);
    return save_and_watch(std::move(state), watch);
}

Result<WorkspaceList> workspace_create(const CreateWorkspaceArgs& args) {
    workspace_progress("create local request");
    auto folder_text = trim(args.folder_path);
    if (folder_text.empty()) return make_error("folderPath is required");
    auto name = trim(args.name);
    if (name.empty()) return make_error("name is required");
    auto preset = trim(args.preset);
    // A blank preset becomes "starter", which then decides both the engine configuration and the
    // quillion file.
    if (preset.empty()) preset = "starter";

    // The home prefix is expanded before the folder is made, so "~/x" never creates a folder named "~".
    auto made = create_dirs(expand_home_prefix(folder_text));
    if (!made.ok()) return make_error(fmt::format("Failed to create workspace folder: {}", made.error()));
    auto path = normalize_local_path(folder_text);
    auto created_at = now_ms();
    fs::path folder(path);

    if (auto r = create_dirs(folder / ".opencode"); !r.ok())
        return make_error(fmt::format("Failed to create .opencode: {}", r.error()));
    if (auto r = create_dirs(folder / ".opencode" / "skills"); !r.ok())
        return make_error(fmt::format("Failed to create .opencode/skills: {}", r.error()));
    TRY_STATUS(adjust_engine_config(folder, preset));
    // An existing quillion file is kept as it is, so creating a workspace over a folder that
    // already has one does not reset its roots.
    if (!path_exists(quillion_config_path(folder)))
        TRY_STATUS(write_quillion_config(path, created_quillion_config(path, preset, created_at)));

    TRY(auto state, load_workspace_state());
    auto info = make_local_workspace(name, path, preset, created_at);
    auto id = info.id;
    upsert_workspace(state, std::move(info));
    // The new workspace becomes the selected one; the watched id and the watcher are left
    // unchanged.
    state.selected_workspace_id = id;
    TRY_STATUS(save_workspace_state(state));
    workspace_progress(fmt::format("create local complete: {}", id));
    return workspace_list(std::move(state));
}

Result<WorkspaceList> workspace_set_selected(const std::string& workspace_id) {
    workspace_progress(fmt::format("set_selected request: {}", workspace_id));
    TRY(auto state, load_workspace_state());
    TRY(auto id, validate_workspace_id(state, workspace_id));
    state.selected_workspace_id = id;
    TRY_STATUS(save_workspace_state(state));
    workspace_progress(fmt::format("set_selected complete: {}", id));
    return workspace_list(std::move(state));
}

Result<WorkspaceList> workspace_set_runtime_active(const std::string& workspace_id, WorkspaceWatchState& watch) {
    workspace_progress(fmt::format("set_runtime_active request: {}", workspace_id));
    TRY(auto state, load_workspace_state());
    auto id = trim(workspace_id);
    // Unlike validate_workspace_id, this command accepts an empty id, which clears the watched
    // workspace.
    if (!id.empty() && !has_workspace(state, id)) return make_error("Unknown workspaceId");
    state.watched_workspace_id = id;
    TRY(auto list, save_and_watch(std::move(state), watch));
    workspace_progress(fmt::format("set_runtime_active complete: {}", id.empty() ? "(cleared)" : id));
    return list;
}

Result<WorkspaceList> workspace_update_display_name(const std::string& workspace_id,
                                                    const std::optional<std::string>& display_name) {
    workspace_progress(fmt::format("update display name request: {}", workspace_id));
    TRY(auto state, load_workspace_state());
    TRY(auto id, validate_workspace_id(state, workspace_id));
    auto trimmed = display_name ? trim(*display_name) : std::string();
    // A missing, empty or whitespace-only name clears display_name. find_workspace cannot miss,
    // because the id was just validated against the same state.
    find_workspace(state, id)->display_name = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    TRY_STATUS(save_workspace_state(state));
    workspace_progress(fmt::format("update display name complete: {}", id));
    return workspace_list(std::move(state));
}

void forget_workspace(WorkspaceState& state, const std::string& id) {
    std::erase_if(state.workspaces, [&](const WorkspaceInfo& w) { return w.id == id; });
    if (state.selected_workspace_id == id) state.selected_workspace_id = first_id_or_empty(state);
    // Selected is repaired before watched, so forgetting b from [a, b, c] with both ids on b
    // leaves both on a; a watched id of c stays c.
    if (state.watched_workspace_id == id) state.watched_workspace_id = state.selected_workspace_id;
    // After the last workspace is removed, both ids end up empty whatever they held.
    if (state.workspaces.empty()) {
        state.selected_workspace_id.clear();
        state.watched_workspace_id.clear();
    }
}

Result<WorkspaceList> workspace_forget(const std::string& workspace_id, WorkspaceWatchState& watch) {
    workspace_progress(fmt::format("forget request: {}", workspace_id));
    TRY(auto state, load_workspace_state());
    TRY(auto id, validate_workspace_id(state, workspace_id));
    forget_workspace(state, id);
    TRY(auto list, save_and_watch(std::move(state), watch));
    workspace_progress("forget complete");
    return list;
}

}  // namespace lanterna
