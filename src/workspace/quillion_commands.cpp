/*
 * Command wrappers over the quillion configuration. Each trims and checks its path arguments and
 * hands reading and writing to read_quillion_config and write_quillion_config. The commands that
 * write answer with a successful exec-style JSON result.
 */
#include "workspace/quillion_commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/files.h"
#include "core/text.h"

namespace lanterna {

// Always reports success with status 0 and empty stderr; failures travel through Result instead.
Json exec_ok(const std::string& stdout_text) {
    Json j = Json::object();
    j["ok"] = true;
    j["status"] = 0;
    j["stdout"] = stdout_text;
    j["stderr"] = "";
    return j;
}

Result<WorkspaceQuillionConfig> workspace_quillion_read(const std::string& workspace_path) {
    auto folder = trim(workspace_path);
    if (folder.empty()) return make_error("workspacePath is required");
    return read_quillion_config(folder);
}

Result<Json> workspace_quillion_write(const std::string& workspace_path, const WorkspaceQuillionConfig& config) {
    auto folder = trim(workspace_path);
    if (folder.empty()) return make_error("workspacePath is required");
    TRY_STATUS(write_quillion_config(folder, config));
    return exec_ok(fmt::format("Wrote {}", quillion_config_path(folder).string()));
}

void add_authorized_root(WorkspaceQuillionConfig& config, const std::string& root) {
    auto& roots = config.authorized_roots;
    // Roots are compared by exact text, so "/a" and "/a/" are both kept.
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
}

Result<Json> workspace_add_authorized_root(const std::string& workspace_path, const std::string& folder_path) {
    auto folder = trim(workspace_path);
    if (folder.empty()) return make_error("workspacePath is required");
    auto root = trim(folder_path);
    if (root.empty()) return make_error("folderPath is required");
    auto dir = fs::path(folder) / ".opencode";
    if (auto made = create_dirs(dir); !made.ok())
        return make_error(fmt::format("Failed to create {}: {}", dir.string(), made.error()));
    // An unreadable or unparsable file fails here and is left untouched: starting over would lose its roots.
    TRY(auto config, read_quillion_config(folder));
    add_authorized_root(config, root);
    TRY_STATUS(write_quillion_config(folder, config));
    return exec_ok("Updated authorizedRoots");
}

}  // namespace lanterna
