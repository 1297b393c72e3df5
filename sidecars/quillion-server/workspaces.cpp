/*
 * Builds the list of workspaces this server serves from folder paths, and looks entries up by id.
 * Ids come from local_workspace_id of the normalised path, so two spellings of one folder collapse
 * into one entry. default_workspace_id and find_served read that list, and served_workspace_json
 * points the engine's URL at the /w/{id}/opencode mount.
 */
#include "quillion-server/workspaces.h"

#include <filesystem>

#include "workspace/state.h"

namespace lanterna::server_program {

std::vector<ServedWorkspace> served_workspaces(const std::vector<std::string>& paths) {
    std::vector<ServedWorkspace> out;
    for (const auto& path : paths) {
        std::string normalized = normalize_local_path(path);
        // Paths that normalise to empty are dropped.
        if (normalized.empty()) continue;
        std::string id = local_workspace_id(normalized);
        // The first path wins for a repeated id, and its spelling as given is kept as the
        // directory.
        if (find_served(out, id)) continue;
        std::string name = std::filesystem::path(normalized).filename().string();
        // A path such as "/" has no filename, so the normalised path serves as the name.
        if (name.empty()) name = normalized;
        out.push_back({id, name, path});
    }
    return out;
}

std::optional<std::string> default_workspace_id(const std::vector<ServedWorkspace>& workspaces,
                                                const std::optional<std::string>& engine_directory) {
    if (workspaces.empty()) return std::nullopt;
    if (engine_directory) {
        // The engine directory is normalised the same way so its id can equal a served one. If it
        // is not served, the first workspace is used.
        std::string id = local_workspace_id(normalize_local_path(*engine_directory));
        if (find_served(workspaces, id)) return id;
    }
    return workspaces.front().id;
}

const ServedWorkspace* find_served(const std::vector<ServedWorkspace>& workspaces, std::string_view id) {
    for (const auto& w : workspaces)
        if (w.id == id) return &w;
    return nullptr;
}

Json served_workspace_json(const ServedWorkspace& workspace, const std::string& origin) {
    Json engine = Json::object();
    engine["directory"] = workspace.directory;
    engine["baseUrl"] = origin + "/w/" + workspace.id + "/opencode";
    Json item = Json::object();
    item["id"] = workspace.id;
    item["name"] = workspace.name;
    item["directory"] = workspace.directory;
    item["path"] = workspace.directory;
    item["opencode"] = engine;
    return item;
}

}  // namespace lanterna::server_program
