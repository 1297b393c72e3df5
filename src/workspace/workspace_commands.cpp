/*
 * Registers the workspace command handlers with the command registry. Each handler reads its named
 * arguments, returning the first argument error, then calls one workspace operation. Operations
 * that return a workspace list go through `list_json`, so callers get JSON or the operation's
 * error unchanged. Handlers that need the workspace watcher fetch it from the shared command state
 * through `watch_state`.
 */
#include "commands/families.h"
#include "workspace/local_commands.h"
#include "workspace/quillion_commands.h"
#include "workspace/remote_commands.h"
#include "workspace/watch.h"

namespace lanterna {

namespace {

// Takes the result by value so a failure can be moved out; on success the list is turned into
// JSON.
Result<Json> list_json(Result<WorkspaceList> list) {
    if (!list.ok()) return std::move(list).take_error();
    return workspace_list_to_json(*list);
}

// A null pointer from the shared state becomes an error here, so callers never dereference a
// missing watcher.
Result<WorkspaceWatchState*> watch_state(const CommandContext& c) {
    auto* watch = c.state.get<WorkspaceWatchState>();
    if (!watch) return make_error("Failed to lock workspace watcher");
    return watch;
}

// The optional remote fields, decoded in the command table's order (after `baseUrl`).
Result<RemoteFields> read_remote_fields(const ArgReader& a, std::optional<std::string> base_url) {
    // Create passes a `baseUrl` that must be present, while update passes one that may be absent,
    // so `base_url` is left empty only on update.
    RemoteFields f;
    f.base_url = std::move(base_url);
    TRY(f.directory, a.opt_string("directory"));
    TRY(f.display_name, a.opt_string("displayName"));
    // Only "opencode" or "quillion" are accepted; any other value fails the whole decode, and
    // every field after it is skipped.
    TRY(f.remote_type, a.opt_enum("remoteType", {"opencode", "quillion"}));
    TRY(f.quillion_host_url, a.opt_string("quillionHostUrl"));
    TRY(f.quillion_token, a.opt_string("quillionToken"));
    TRY(f.quillion_client_token, a.opt_string("quillionClientToken"));
    TRY(f.quillion_host_token, a.opt_string("quillionHostToken"));
    TRY(f.quillion_workspace_id, a.opt_string("quillionWorkspaceId"));
    TRY(f.quillion_workspace_name, a.opt_string("quillionWorkspaceName"));
    TRY(f.sandbox_backend, a.opt_string("sandboxBackend"));
    TRY(f.sandbox_run_id, a.opt_string("sandboxRunId"));
    TRY(f.sandbox_container_name, a.opt_string("sandboxContainerName"));
    return f;
}

// Shared by two command names so both reach the same operation with the same watcher state.
Result<Json> set_runtime_active(const CommandContext& c) {
    TRY(auto id, c.args.string("workspaceId"));
    TRY(auto watch, watch_state(c));
    return list_json(workspace_set_runtime_active(id, *watch));
}

}  // namespace

void register_workspace_commands(Registry& r) {
    r.add("workspace_bootstrap", [](const CommandContext& c) -> Result<Json> {
        // Bootstrap, runtime-active and forget get the watcher state as well as their arguments.
        TRY(auto watch, watch_state(c));
        return list_json(workspace_bootstrap(*watch));
    });
    r.add("workspace_set_selected", [](const CommandContext& c) -> Result<Json> {
        TRY(auto id, c.args.string("workspaceId"));
        return list_json(workspace_set_selected(id));
    });
    r.add("workspace_set_runtime_active", set_runtime_active);
    // A second name for the same handler; both return the same list JSON.
    r.add("workspace_set_active", set_runtime_active);
    r.add("workspace_create", [](const CommandContext& c) -> Result<Json> {
        TRY(auto folder, c.args.string("folderPath"));
        TRY(auto name, c.args.string("name"));
        TRY(auto preset, c.args.string("preset"));
        return list_json(workspace_create({folder, name, preset}));
    });
    r.add("workspace_forget", [](const CommandContext& c) -> Result<Json> {
        TRY(auto id, c.args.string("workspaceId"));
        TRY(auto watch, watch_state(c));
        return list_json(workspace_forget(id, *watch));
    });
    r.add("workspace_update_display_name", [](const CommandContext& c) -> Result<Json> {
        TRY(auto id, c.args.string("workspaceId"));
        TRY(auto display_name, c.args.opt_string("displayName"));
        return list_json(workspace_update_display_name(id, display_name));
    });
    r.add("workspace_create_remote", [](const CommandContext& c) -> Result<Json> {
        TRY(auto base_url, c.args.string("baseUrl"));
        TRY(auto fields, read_remote_fields(c.args, base_url));
        return list_json(workspace_create_remote(fields));
    });
    r.add("workspace_update_remote", [](const CommandContext& c) -> Result<Json> {
        TRY(auto id, c.args.string("workspaceId"));
        // Here `baseUrl` is optional, unlike in `workspace_create_remote`.
        TRY(auto base_url, c.args.opt_string("baseUrl"));
        TRY(auto fields, read_remote_fields(c.args, base_url));
        return list_json(workspace_update_remote(id, fields));
    });
    r.add("workspace_add_authorized_root", [](const CommandContext& c) -> Result<Json> {
        TRY(auto workspace_path, c.args.string("workspacePath"));
        TRY(auto folder_path, c.args.string("folderPath"));
        // The operation's own result is returned as it is, not as a workspace list.
        return workspace_add_authorized_root(workspace_path, folder_path);
    });
    r.add("workspace_quillion_read", [](const CommandContext& c) -> Result<Json> {
        TRY(auto workspace_path, c.args.string("workspacePath"));
        TRY(auto config, workspace_quillion_read(workspace_path));
        return quillion_config_to_json(config);
    });
    r.add("workspace_quillion_write", [](const CommandContext& c) -> Result<Json> {
        TRY(auto workspace_path, c.args.string("workspacePath"));
        TRY(auto raw, c.args.value("config"));
        // A malformed config is reported as an invalid "config" argument carrying the parser's
        // message, not as a plain error.
        auto config = quillion_config_from_json(raw);
        if (!config.ok()) return c.args.invalid("config", config.error());
        return workspace_quillion_write(workspace_path, *config);
    });
}

}  // namespace lanterna
