#pragma once
// The workspaces this server serves, from its --workspace flags. Ids are the app's own local workspace ids, so a
// workspace has the same id in Lanterna's list and here.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace lanterna::server_program {

struct ServedWorkspace {
    std::string id;         // "ws_" + 12 hex of SHA-256 of the normalised path
    std::string name;       // the folder's name
    std::string directory;  // as given: what the engine knows the folder by
};

// In flag order, one entry per id (a path given twice, or two spellings of one folder, count once).
std::vector<ServedWorkspace> served_workspaces(const std::vector<std::string>& paths);

// The workspace the engine was started for (--opencode-directory), else the first; none without workspaces.
std::optional<std::string> default_workspace_id(const std::vector<ServedWorkspace>& workspaces,
                                                const std::optional<std::string>& engine_directory);

const ServedWorkspace* find_served(const std::vector<ServedWorkspace>& workspaces, std::string_view id);

// {id, name, directory, path, opencode: {directory, baseUrl}}; `origin` is "http://host:port" as the caller
// reached this server, so the engine's URL is the proxy under the workspace's mount.
Json served_workspace_json(const ServedWorkspace& workspace, const std::string& origin);

}  // namespace lanterna::server_program
