/*
 * Implements the skill commands that read, edit, remove, import and install skills for a project.
 * Read, write and uninstall find existing skills through the search roots from skill_roots, where
 * the first root that holds a name wins. Import, template and bundle installs first resolve a
 * target folder, then call clear_target, then copy or write. Expected outcomes, such as a missing
 * skill or an existing target without `overwrite`, come back as refusals inside the ExecResult;
 * file-system failures come back as errors. Because clear_target runs before any copy or write, a
 * refused install leaves the old folder as it was.
 */
#include "content/skill_commands.h"

#include <fmt/format.h>

#include "commands/args.h"
#include "content/content_files.h"
#include "content/skill_roots.h"
#include "content/skill_text.h"
#include "core/files.h"
#include "core/record_fields.h"
#include "core/text.h"

namespace lanterna {
namespace {

// Blank text and text holding a NUL are rejected; the trimmed text is what every later path is
// built from.
Result<std::string> required_project(const std::string& project_dir) {
    auto project = trim(project_dir);
    if (project.empty()) return make_error("projectDir is required");
    TRY_STATUS(reject_nul(project, "projectDir"));
    return project;
}

// Roots are tried in skill_roots order, so a skill in a project root shadows one of the same name
// in a user root. An empty optional means not found, while failing to compute the roots is an
// error.
Result<std::optional<fs::path>> locate_skill(const std::string& project, const std::string& name) {
    TRY(auto roots, skill_roots(project));
    for (const auto& root : roots)
        if (auto file = find_skill_file(root, name)) return file;
    return std::optional<fs::path>();
}

// `message` must hold two slots, filled with the path and the error text; it is not a literal
// here, so it goes through fmt::runtime.
Status remove_tree(const fs::path& path, const char* message) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return make_error(fmt::format(fmt::runtime(message), path.string(), error_code_text(ec)));
    return ok_status();
}

// An existing target is a refusal without `overwrite`, and removed entirely with it.
Result<std::optional<ExecResult>> clear_target(const fs::path& target, bool overwrite) {
    // An empty optional means the target is free; a filled one is the refusal the caller returns
    // as it is.
    if (!entry_exists(target)) return std::optional<ExecResult>();
    if (!overwrite)
        return std::optional<ExecResult>(exec_refusal(fmt::format("Skill already exists at {}", target.string())));
    TRY_STATUS(remove_tree(target, "Failed to remove existing skill dir {}: {}"));
    return std::optional<ExecResult>();
}

}  // namespace

// Each field goes through TRY, so the first missing or mistyped field ends the decode with its
// reason.
Result<SkillBundleFile> skill_bundle_file_from_json(const Json& value) {
    auto fields = RecordFields::lenient(value);
    SkillBundleFile file;
    TRY(file.path, fields.string("path"));
    TRY(file.content, fields.string("content"));
    return file;
}

Result<SkillFile> read_local_skill(const std::string& project_dir, const std::string& name_text) {
    TRY(auto project, required_project(project_dir));
    TRY(auto name, validate_skill_name(name_text));
    TRY(auto found, locate_skill(project, name));
    if (!found) return make_error("Skill not found");
    auto text = read_text_file(*found);
    if (!text.ok()) return make_error(fmt::format("Failed to read {}: {}", found->string(), text.error()));
    return SkillFile{found->string(), std::move(text).value()};
}

Result<ExecResult> write_local_skill(const std::string& project_dir, const std::string& name_text,
                                     const std::string& content) {
    TRY(auto project, required_project(project_dir));
    TRY(auto name, validate_skill_name(name_text));
    TRY(auto found, locate_skill(project, name));
    // Unlike read_local_skill, a missing skill here is a refusal inside the ExecResult rather than
    // an error.
    if (!found) return exec_refusal("Skill not found");
    // A "SKILL.md" that links out of its own folder (a checked-out tree can carry such a link) is not
    // written through: the edit would land in an unrelated file.
    if (!resolves_within(*found, found->parent_path()))
        return make_error(fmt::format("Failed to write {}: it links outside the skill folder", found->string()));
    std::string text = content;
    // The saved text always ends in a newline: "abc" becomes "abc\n", "abc\n" stays as it is, and
    // empty content becomes "\n".
    if (text.empty() || text.back() != '\n') text += '\n';
    if (auto written = write_file(*found, text); !written.ok())
        return make_error(fmt::format("Failed to write {}: {}", found->string(), written.error()));
    return exec_success(fmt::format("Saved skill {}", name));
}

Result<ExecResult> uninstall_skill(const std::string& project_dir, const std::string& name_text) {
    TRY(auto project, required_project(project_dir));
    TRY(auto name, validate_skill_name(name_text));
    TRY(auto roots, skill_roots(project));
    std::vector<fs::path> matches;
    for (const auto& root : roots)
        for (auto& dir : find_skill_dirs(root, name)) matches.push_back(std::move(dir));
    // Every match in every root is removed, grouped folders root/G/name included. The first failed
    // removal returns at once, and folders removed before it stay removed.
    for (const auto& dir : matches) TRY_STATUS(remove_tree(dir, "Failed to remove {}: {}"));
    if (matches.empty()) return exec_refusal("Skill not found in .opencode/skills or .claude/skills");
    return exec_success(fmt::format("Removed skill {}", name));
}

// Worked example: "a/b/./" loses "/" to give "a/b/.", then loses "/." to give "a/b", and the name
// is "b".
std::optional<std::string> infer_skill_name(const std::string& source_dir) {
    std::string_view path = source_dir;
    // Trailing separators and "." components name the same folder.
    for (;;) {
        // The size guards keep a lone "/" and a bare "/."; their last components, "" and ".", then
        // yield none.
        if (path.size() > 1 && path.back() == '/') {
            path.remove_suffix(1);
        } else if (path.size() > 2 && path.substr(path.size() - 2) == "/.") {
            path.remove_suffix(2);
        } else {
            break;
        }
    }
    auto slash = path.rfind('/');
    auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // A component that is not valid UTF-8 also yields none.
    if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) return std::nullopt;
    return std::string(last);
}

Status copy_dir(const fs::path& source, const fs::path& destination) {
    if (!is_dir(source)) return make_error(fmt::format("Source is not a directory: {}", source.string()));
    if (auto made = create_dirs(destination); !made.ok())
        return make_error(fmt::format("Failed to create dir {}: {}", destination.string(), made.error()));
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    auto read_failed = [&] {
        return make_error(fmt::format("Failed to read dir {}: {}", source.string(), error_code_text(ec)));
    };
    if (ec) return read_failed();
    // When increment fails it sets `ec` and the iterator becomes the end, so the loop stops and
    // the check after it reports the read failure.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const auto& from = it->path();
        auto to = destination / from.filename();
        // symlink_status does not follow links, so a link is neither a directory nor a regular
        // file here and is skipped.
        auto type = it->symlink_status(ec).type();
        if (ec) return read_failed();
        if (type == fs::file_type::directory) {
            TRY_STATUS(copy_dir(from, to));
        } else if (type == fs::file_type::regular) {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            // Permissions are copied only after the contents. A failure to stat the source at this
            // step is reported as a copy failure.
            if (!ec) fs::permissions(to, fs::status(from, ec).permissions(), ec);
            if (ec)
                return make_error(
                    fmt::format("Failed to copy {} -> {}: {}", from.string(), to.string(), error_code_text(ec)));
        }
    }
    if (ec) return read_failed();
    return ok_status();
}

Result<ExecResult> import_skill(const std::string& project_dir, const std::string& source_dir, bool overwrite) {
    TRY(auto project, required_project(project_dir));
    auto source = trim(source_dir);
    if (source.empty()) return make_error("sourceDir is required");
    TRY_STATUS(reject_nul(source, "sourceDir"));
    auto name = infer_skill_name(source);
    if (!name) return make_error("Failed to infer skill name from directory");
    auto skills = fs::path(project) / ".opencode" / "skills";
    auto destination = skills / *name;
    // The skills folder is checked against links that lead out of the project before anything is
    // removed or copied.
    TRY_STATUS(ensure_inside_project(skills, fs::path(project)));
    // Importing a folder onto itself (or into itself) would delete or endlessly copy the source.
    std::error_code ec;
    // If the source cannot be resolved (for example, it does not exist), the overlap check is
    // skipped and copy_dir reports the bad source later. weakly_canonical is used because the
    // destination may not exist yet.
    auto real_source = fs::canonical(source, ec);
    if (!ec) {
        auto real_destination = fs::weakly_canonical(destination, ec);
        // For example, importing /p/.opencode/skills/x into project /p gives a destination equal
        // to the source. It is refused here, before clear_target could delete it.
        if (!ec && (path_within(real_destination, real_source) || path_within(real_source, real_destination)))
            return make_error(
                fmt::format("Cannot import {} into {}: one folder holds the other", source, destination.string()));
    }
    TRY(auto refused, clear_target(destination, overwrite));
    if (refused) return *refused;
    // If the copy fails partway, the files already copied stay in the destination.
    TRY_STATUS(copy_dir(source, destination));
    return exec_success(fmt::format("Imported skill to {}", destination.string()));
}

Result<ExecResult> install_skill_template(const std::string& project_dir, const std::string& name_text,
                                          const std::string& content, bool overwrite, const std::string& scope) {
    TRY(auto name, validate_skill_name(name_text));
    TRY(auto dir, skill_install_dir(scope, project_dir));
    auto target = dir / name;
    TRY(auto refused, clear_target(target, overwrite));
    if (refused) return *refused;
    if (auto made = create_dirs(target); !made.ok())
        return make_error(fmt::format("Failed to create {}: {}", target.string(), made.error()));
    // The content is written exactly as given; unlike write_local_skill, no trailing newline is
    // added.
    if (auto written = write_file(target / "SKILL.md", content); !written.ok())
        return make_error(fmt::format("Failed to write SKILL.md: {}", written.error()));
    return exec_success(fmt::format("Installed skill to {}", target.string()));
}

Result<ExecResult> install_skill_bundle(const std::string& project_dir, const std::string& name_text,
                                        const std::vector<SkillBundleFile>& files, bool overwrite,
                                        const std::string& scope) {
    TRY(auto name, validate_skill_name(name_text));
    if (files.empty()) return make_error("skill files are required");
    // Every path is checked before any folder is made or file written.
    std::vector<std::string> paths;
    std::optional<std::size_t> skill_md;
    for (const auto& file : files) {
        // All paths are normalised first, so one bad path fails the whole bundle before any folder
        // exists.
        TRY(auto path, normalize_bundle_path(file.path));
        // An exact "SKILL.md" always takes the slot. Otherwise the first case-insensitive match
        // does: with "skill.md" then "SKILL.md" the index moves from 0 to 1, and "skill.md" is
        // then written as a separate file.
        if (path == "SKILL.md" || (!skill_md && to_lower_ascii(path) == "skill.md")) skill_md = paths.size();
        paths.push_back(std::move(path));
    }
    if (!skill_md) return make_error("skill bundle must include SKILL.md");
    // Listing and reading look for "SKILL.md" exactly; on a case-sensitive file system any other spelling
    // would install a skill that cannot be found.
    paths[*skill_md] = "SKILL.md";
    TRY(auto dir, skill_install_dir(scope, project_dir));
    auto target = dir / name;
    TRY(auto refused, clear_target(target, overwrite));
    if (refused) return *refused;
    if (auto made = create_dirs(target); !made.ok())
        return make_error(fmt::format("Failed to create {}: {}", target.string(), made.error()));
    // paths[i] belongs to files[i] because paths were pushed in input order. Parents of nested
    // paths such as "scripts/run.sh" are created one file at a time.
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto path = target / paths[i];
        auto parent = path.parent_path();
        if (auto made = create_dirs(parent); !made.ok())
            return make_error(fmt::format("Failed to create {}: {}", parent.string(), made.error()));
        if (auto written = write_file(path, files[i].content); !written.ok())
            return make_error(fmt::format("Failed to write {}: {}", path.string(), written.error()));
    }
    return exec_success(fmt::format("Installed skill bundle to {}", target.string()));
}

}  // namespace lanterna
