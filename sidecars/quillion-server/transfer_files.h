#pragma once
// What a workspace export carries and how it is read: the portable files under ".opencode", its skills and
// commands, and the sensitive values a person must decide about before they leave the machine.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace lanterna::server_program {

namespace fs = std::filesystem;

inline constexpr std::size_t kTransferMaxFileBytes = 1024 * 1024;
inline constexpr std::size_t kTransferMaxTotalBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kTransferMaxItems = 1000;

// Something sensitive found in the workspace: {id, label, detail} in answers.
struct SensitiveItem {
    std::string id;
    std::string label;
    std::string detail;
};
Json sensitive_json(const SensitiveItem& item);

// Walks a configuration object and reports its sensitive values (provider keys, MCP environment and header
// values, members named like tokens, passwords or secrets). References such as "{env:NAME}" are not secrets.
// With `strip` the reported members are removed from `config`. `source` names the file in ids and details.
std::vector<SensitiveItem> scan_sensitive(Json& config, std::string_view source, bool strip);

// Why a path (relative to the workspace, "/" separated) is not a portable file, or none when it is one. Skills'
// SKILL.md files and command files travel in their own sections; the workspace configuration too.
std::optional<std::string> non_portable_reason(std::string_view path);

struct PortableFile {
    std::string path;  // ".opencode/..."
    std::string content;
};

struct WorkspaceFiles {
    std::vector<PortableFile> files;
    std::vector<SensitiveItem> left_out;  // secret file names, binary or over-large files
};
WorkspaceFiles read_portable_files(const fs::path& workspace);

struct ExportedSkill {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> trigger;
    std::string content;
};
std::vector<ExportedSkill> read_workspace_skills(const fs::path& workspace);

// The commands of ".opencode/commands" as {name, description, agent, model, subtask, template}.
std::vector<Json> read_workspace_commands(const fs::path& workspace);
// The header members and the template of a command file.
Json parse_command_file(std::string_view name, std::string_view text);

// The first part of `relative` below `workspace` that is a symbolic link ("/" separated), or none. Imports never
// write through one.
std::optional<std::string> linked_component(const fs::path& workspace, std::string_view relative);

// Text that holds a private key block.
bool holds_private_key(std::string_view text);

// `patch` merged into `target`: objects member by member, anything else replaced.
void deep_merge(Json& target, const Json& patch);

}  // namespace lanterna::server_program
