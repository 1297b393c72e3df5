#pragma once
// ".opencode/quillion.json": the workspace's own record of its set-up, authorized roots and reload choices.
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

struct WorkspaceQuillionWorkspace {
    std::optional<std::string> name;
    std::optional<std::uint64_t> created_at;
    std::optional<std::string> preset;
};

struct WorkspaceQuillionReload {
    std::optional<bool> auto_reload;  // key "auto"
    std::optional<bool> resume;
};

struct WorkspaceQuillionConfig {
    std::uint32_t version = 1;
    std::optional<WorkspaceQuillionWorkspace> workspace;
    std::vector<std::string> authorized_roots;
    std::optional<WorkspaceQuillionReload> reload;  // left out of the JSON when none
};

Json quillion_config_to_json(const WorkspaceQuillionConfig& config);
// Strict decoding ("missing field `version`", "invalid type: ..."); unknown keys are ignored.
Result<WorkspaceQuillionConfig> quillion_config_from_json(const Json& value);
Result<WorkspaceQuillionConfig> parse_quillion_config(std::string_view text);

// Version 1, no workspace, the folder text as the only root.
WorkspaceQuillionConfig default_quillion_config(const std::string& workspace_folder);
// As written at creation: named after the folder's last component ("Workspace" when there is none).
WorkspaceQuillionConfig created_quillion_config(const std::string& folder, const std::string& preset,
                                                std::uint64_t created_at);

fs::path quillion_config_path(const fs::path& workspace_folder);
// Default configuration when there is no file; "Failed to read {}: {}" / "Failed to parse {}: {}".
Result<WorkspaceQuillionConfig> read_quillion_config(const std::string& workspace_folder);
// Creates ".opencode" ("Failed to create {}: {}"), then writes atomically ("Failed to write {}: {}").
Status write_quillion_config(const std::string& workspace_folder, const WorkspaceQuillionConfig& config);

}  // namespace lanterna
