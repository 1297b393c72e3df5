/*
 * Computes where skills are searched for. The walk starts at the project folder and climbs to the
 * first folder holding ".git", or to the top of the path, then adds the user's own folders under
 * home. Duplicate roots are dropped, keeping the first. Name lookups check root/name and then one
 * level of grouping folders. skill_install_dir picks or creates the install folder, moving a
 * legacy ".opencode/skill" into place, and ensure_inside_project guards it against links that lead
 * out of the project.
 */
#include "content/skill_roots.h"

#include <fmt/format.h>

#include <unordered_set>

#include "content/content_files.h"
#include "core/files.h"
#include "core/text.h"
#include "paths/paths.h"

namespace lanterna {
namespace {

// Trailing slashes are stripped because parent_path of "a/b/" is "a/b", which would visit the same
// folder twice. A lone "/" is kept.
fs::path without_trailing_separators(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

// The legacy ".opencode/skill" is used only when ".opencode/skills" is absent; ".claude" and
// ".agents" are both added whenever present.
void add_project_roots(const fs::path& dir, std::vector<fs::path>& roots) {
    auto skills = dir / ".opencode" / "skills";
    auto legacy = dir / ".opencode" / "skill";
    if (is_dir(skills))
        roots.push_back(skills);
    else if (is_dir(legacy))
        roots.push_back(legacy);
    for (const auto& candidate : {dir / ".claude" / "skills", dir / ".agents" / "skills"})
        if (is_dir(candidate)) roots.push_back(candidate);
}

}  // namespace

Result<std::vector<fs::path>> skill_roots(const std::string& project_dir) {
    auto project = trim(project_dir);
    if (project.empty()) return make_error("projectDir is required");
    TRY_STATUS(reject_nul(project, "projectDir"));
    std::vector<fs::path> found;
    for (auto dir = without_trailing_separators(project);;) {
        add_project_roots(dir, found);
        // The folder holding ".git" is searched before the walk stops, so the repository root's
        // own skill folders are included.
        if (entry_exists(dir / ".git")) break;
        auto parent = dir.parent_path();
        // An empty parent ends a relative path such as "proj"; a parent equal to itself ends the
        // walk at "/".
        if (parent.empty() || parent == dir) break;
        dir = parent;
    }
    if (auto home = home_dir()) {
        for (const auto& candidate : {*home / ".config" / "opencode" / "skills",
                                      *home / "Library" / "Application Support" / "opencode" / "skills",
                                      *home / ".claude" / "skills", *home / ".agents" / "skills"})
            if (is_dir(candidate)) found.push_back(candidate);
    }
    std::vector<fs::path> roots;
    std::unordered_set<std::string> seen;
    for (auto& root : found)
        if (seen.insert(root.string()).second) roots.push_back(std::move(root));
    return roots;
}

std::optional<fs::path> find_skill_file(const fs::path& root, const std::string& name) {
    auto direct = root / name / "SKILL.md";
    if (is_file(direct)) return direct;
    std::error_code ec;
    // An error while listing the root ends the search quietly with no match.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_dir(it->path())) continue;
        auto grouped = it->path() / name / "SKILL.md";
        if (is_file(grouped)) return grouped;
    }
    return std::nullopt;
}

std::vector<fs::path> find_skill_dirs(const fs::path& root, const std::string& name) {
    std::vector<fs::path> dirs;
    if (is_file(root / name / "SKILL.md")) dirs.push_back(root / name);
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_dir(it->path())) continue;
        if (is_file(it->path() / name / "SKILL.md")) dirs.push_back(it->path() / name);
    }
    return dirs;
}

Status ensure_inside_project(const fs::path& dir, const fs::path& project) {
    if (!entry_exists(project)) return ok_status();  // nothing there yet, so nothing links away
    // The deepest part of `dir` that exists decides where new folders and files would land.
    auto existing = dir;
    // For example, with only /p present, dir /p/.opencode/skills climbs to /p, and that existing
    // folder is the one checked. The climb never goes above `project`.
    while (!entry_exists(existing) && existing != project && existing.has_parent_path())
        existing = existing.parent_path();
    if (resolves_within(existing, project)) return ok_status();
    return make_error(fmt::format("Refusing to write into {}: it links outside the project folder", existing.string()));
}

Result<fs::path> skill_install_dir(const std::string& scope, const std::string& project_dir) {
    // Only the exact text "global" selects the user folder; any other scope, empty included,
    // installs into the project.
    if (scope == "global") {
        auto home = home_dir();
        if (!home) return make_error("Home directory not found");
        auto dir = *home / ".config" / "opencode" / "skills";
        if (auto made = create_dirs(dir); !made.ok())
            return make_error(fmt::format("Failed to create {}: {}", dir.string(), made.error()));
        return dir;
    }
    auto project_text = trim(project_dir);
    if (project_text.empty()) return make_error("projectDir is required");
    TRY_STATUS(reject_nul(project_text, "projectDir"));
    fs::path project(project_text);
    auto target = project / ".opencode" / "skills";
    auto legacy = project / ".opencode" / "skill";
    TRY_STATUS(ensure_inside_project(target, project));
    // The legacy folder is renamed only when no ".opencode/skills" entry exists, so an existing
    // skills folder leaves the legacy one untouched.
    if (is_dir(legacy) && !entry_exists(target)) {
        std::error_code ec;
        fs::rename(legacy, target, ec);
        if (ec)
            return make_error(
                fmt::format("Failed to move {} -> {}: {}", legacy.string(), target.string(), error_code_text(ec)));
    }
    if (auto made = create_dirs(target); !made.ok())
        return make_error(fmt::format("Failed to create {}: {}", target.string(), made.error()));
    // A renamed legacy folder may itself have been a link.
    TRY_STATUS(ensure_inside_project(target, project));
    return target;
}

}  // namespace lanterna
