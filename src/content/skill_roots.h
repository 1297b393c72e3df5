#pragma once
// Where skills are looked for (project folders up to the repository root, then the user's folders), how one
// is found by name, and where installations go.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace lanterna {

namespace fs = std::filesystem;

// Existing skill folders in search order, duplicates dropped. Fails with "projectDir is required".
Result<std::vector<fs::path>> skill_roots(const std::string& project_dir);

// root/name/SKILL.md, else root/G/name/SKILL.md for a grouping folder G (directory order).
std::optional<fs::path> find_skill_file(const fs::path& root, const std::string& name);

// Every folder of that skill in the root: root/name and each root/G/name holding a "SKILL.md".
std::vector<fs::path> find_skill_dirs(const fs::path& root, const std::string& name);

// "global" (exact): the user's ".config/opencode/skills"; anything else: the project's ".opencode/skills",
// renaming an older ".opencode/skill" first. Created when missing.
Result<fs::path> skill_install_dir(const std::string& scope, const std::string& project_dir);

// Refuses a folder inside `project` that an existing link sends outside it.
Status ensure_inside_project(const fs::path& dir, const fs::path& project);

}  // namespace lanterna
