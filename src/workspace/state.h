#pragma once
// The workspace list and its state file "quillion-workspaces.json" in the app data directory.
// No copy outlives a command: load, change, save the whole value.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace lanterna {

namespace fs = std::filesystem;

enum class WorkspaceType { Local, Remote };
enum class RemoteType { OpenCode, Quillion };

struct WorkspaceInfo {
    std::string id;
    std::string name;
    std::string path;
    std::string preset;
    std::optional<std::uint64_t> created_at;
    WorkspaceType workspace_type = WorkspaceType::Local;
    std::optional<RemoteType> remote_type;
    std::optional<std::string> base_url;
    std::optional<std::string> directory;
    std::optional<std::string> display_name;
    std::optional<std::string> quillion_host_url;
    std::optional<std::string> quillion_token;
    std::optional<std::string> quillion_client_token;
    std::optional<std::string> quillion_host_token;
    std::optional<std::string> quillion_workspace_id;
    std::optional<std::string> quillion_workspace_name;
    std::optional<std::string> sandbox_backend;
    std::optional<std::string> sandbox_run_id;
    std::optional<std::string> sandbox_container_name;

    bool is_remote() const { return workspace_type == WorkspaceType::Remote; }
};

inline constexpr std::uint8_t kWorkspaceStateVersion = 5;

struct WorkspaceState {
    std::uint8_t version = kWorkspaceStateVersion;
    std::string selected_workspace_id;
    std::string watched_workspace_id;
    std::vector<WorkspaceInfo> workspaces;
};

// What every workspace command answers.
struct WorkspaceList {
    std::string selected_id;
    std::optional<std::string> watched_id;  // none when the watched id is blank
    std::vector<WorkspaceInfo> workspaces;
};

// --- records <-> JSON (keys in the file's order; every key written, null when absent) ---
Json workspace_info_to_json(const WorkspaceInfo& info);
Json workspace_state_to_json(const WorkspaceState& state);
Json workspace_list_to_json(const WorkspaceList& list);
// Strict decoding with the reader's own words ("missing field `workspaces`", "unknown variant `Local`, ...").
Result<WorkspaceInfo> workspace_info_from_json(const Json& value);
Result<WorkspaceState> workspace_state_from_json(const Json& value);
// Parses the file's text; the error carries no path (the caller adds "Failed to parse {}: ").
Result<WorkspaceState> parse_workspace_state(std::string_view text);
std::string serialize_workspace_state(const WorkspaceState& state);

std::string_view workspace_type_name(WorkspaceType type);
std::string_view remote_type_name(RemoteType type);

// --- ids and paths (pure apart from the real-path call) ---
// "ws_" + the first 12 hex digits of SHA-256(key).
std::string stable_workspace_id(std::string_view key);
std::string local_workspace_id(std::string_view normalized_path);
std::string remote_workspace_id(std::string_view base_url, const std::optional<std::string>& directory);
std::string quillion_workspace_id(std::string_view host_url, const std::optional<std::string>& workspace_id);
// The id the record's own fields derive (local: from `path`, remote: from its URL fields).
std::string derive_workspace_id(const WorkspaceInfo& info);
// "~" alone or a leading "~/" / "~\\" joined to the home directory; the text as it is without a home.
std::string expand_home_prefix(std::string_view text);
// Trim, expand a leading "~", resolve to the canonical absolute path when it exists, valid UTF-8.
std::string normalize_local_path(std::string_view text);

// --- the state file ---
struct WorkspaceStatePath {
    fs::path data_dir;
    fs::path file;
};
// Fails with "Failed to resolve app data dir: {}".
Result<WorkspaceStatePath> workspace_state_path();
// Missing file: the default state. Migrates ids, back-fills creation times, repairs the watched id.
Result<WorkspaceState> load_workspace_state();
// Pretty JSON, written atomically and owner-only (the file holds remote tokens).
Status save_workspace_state(const WorkspaceState& state);
// The migration steps of a load, applied to a parsed state (pure apart from path normalisation).
void migrate_loaded_state(WorkspaceState& state, std::uint64_t now);

// --- helpers the commands share ---
WorkspaceList workspace_list(WorkspaceState state);
const WorkspaceInfo* find_workspace(const WorkspaceState& state, std::string_view id);
WorkspaceInfo* find_workspace(WorkspaceState& state, std::string_view id);
bool has_workspace(const WorkspaceState& state, std::string_view id);
// Removes every entry with the record's id, then appends it (ids stay unique, order is insertion order).
void upsert_workspace(WorkspaceState& state, WorkspaceInfo info);
// A local record as workspace creation and import add it.
WorkspaceInfo make_local_workspace(std::string name, std::string normalized_path, std::string preset,
                                   std::uint64_t created_at);

}  // namespace lanterna
