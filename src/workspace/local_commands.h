#pragma once
// Bootstrap, creation, selection, activation, renaming and forgetting of workspaces.
#include <optional>
#include <string>

#include "core/result.h"
#include "workspace/state.h"

namespace lanterna {

class WorkspaceWatchState;

struct CreateWorkspaceArgs {
    std::string folder_path;
    std::string name;
    std::string preset;
};

Result<WorkspaceList> workspace_bootstrap(WorkspaceWatchState& watch);
Result<WorkspaceList> workspace_create(const CreateWorkspaceArgs& args);
Result<WorkspaceList> workspace_set_selected(const std::string& workspace_id);
// Also `workspace_set_active`: the same operation.
Result<WorkspaceList> workspace_set_runtime_active(const std::string& workspace_id, WorkspaceWatchState& watch);
inline Result<WorkspaceList> workspace_set_active(const std::string& workspace_id, WorkspaceWatchState& watch) {
    return workspace_set_runtime_active(workspace_id, watch);
}
Result<WorkspaceList> workspace_update_display_name(const std::string& workspace_id,
                                                    const std::optional<std::string>& display_name);
Result<WorkspaceList> workspace_forget(const std::string& workspace_id, WorkspaceWatchState& watch);

// Pure steps, for the commands and their tests.
void repair_bootstrap_ids(WorkspaceState& state);
void forget_workspace(WorkspaceState& state, const std::string& id);
// "workspaceId is required" / "Unknown workspaceId"; returns the trimmed id.
Result<std::string> validate_workspace_id(const WorkspaceState& state, const std::string& raw_id);

}  // namespace lanterna
