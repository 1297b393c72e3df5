#pragma once
// The admin service's content: a folder a team edits by hand. skills/<slug>/SKILL.md (with any files beside it),
// mcp/*.json (MCP presets) and scheduler/*.json (schedule templates). Read on every call, so an edit shows at
// once; nothing outside the folder is ever read (ids are plain names, links leading out are skipped).
#include <filesystem>
#include <optional>

#include "core/json.h"
#include "core/result.h"

namespace lanterna::accounts_program {

// Writes the example content when the folder does not exist yet.
Status seed_admin_dir(const std::filesystem::path& dir);

// A skill id is a folder name: letters, digits, '.', '_' and '-', not starting with '.'.
bool valid_skill_id(const std::string& id);

Json list_skills(const std::filesystem::path& dir);
// {slug, files: [{path, content}]}; none when there is no such skill.
std::optional<Json> skill_files(const std::filesystem::path& dir, const std::string& id);
// The objects of `dir/<kind>/*.json` in name order, each with an `id` (the file name) when it had none.
Json list_json_items(const std::filesystem::path& dir, const std::string& kind);

}  // namespace lanterna::accounts_program
