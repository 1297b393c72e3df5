/*
 * Locates, reads and writes the engine's configuration file. opencode_config_path turns a scope
 * and a project folder into a file path, and read, write and seed all go through it. Reads refuse
 * anything that is not a regular file and require UTF-8. Writes create the folder and store the
 * text as given. Seeding writes only where nothing exists yet.
 */
#include "content/engine_config.h"

#include <fmt/format.h>

#include "content/content_files.h"
#include "core/env.h"
#include "core/files.h"
#include "core/text.h"

namespace lanterna {
namespace {

// XDG_CONFIG_HOME as set, else HOME/.config. An empty value counts as unset: it would point at the
// working directory.
std::optional<fs::path> user_config_base() {
    // For example, XDG_CONFIG_HOME=/x gives /x; with only HOME=/home/u the base is
    // /home/u/.config. The global file then goes in that base's opencode folder.
    if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return fs::path(*xdg);
    if (auto home = env_var("HOME"); home && !home->empty()) return fs::path(*home) / ".config";
    return std::nullopt;
}

}  // namespace

fs::path opencode_config_file_in(const fs::path& folder) {
    auto jsonc = folder / "opencode.jsonc";
    // When both files exist, .jsonc wins and .json is never consulted.
    if (path_exists(jsonc)) return jsonc;
    auto json = folder / "opencode.json";
    if (path_exists(json)) return json;
    return jsonc;
}

Result<fs::path> opencode_config_path(const std::string& scope, const std::string& project_dir) {
    // scope is trimmed, so " project " is accepted. project_dir is not trimmed, only tested for
    // blankness.
    auto which = trim(scope);
    if (which == "project") {
        if (is_blank(project_dir)) return make_error("projectDir is required");
        TRY_STATUS(reject_nul(project_dir, "projectDir"));
        return opencode_config_file_in(fs::path(project_dir));
    }
    // The global scope ignores project_dir entirely.
    if (which == "global") {
        auto base = user_config_base();
        if (!base) return make_error("Unable to resolve config directory");
        return opencode_config_file_in(*base / "opencode");
    }
    return make_error("scope must be 'project' or 'global'");
}

Json opencode_config_file_json(const OpencodeConfigFile& file) {
    Json out = Json::object();
    out["path"] = file.path.string();
    out["exists"] = file.exists;
    out["content"] = json_opt(file.content);
    return out;
}

Result<OpencodeConfigFile> read_opencode_config(const std::string& scope, const std::string& project_dir) {
    TRY(auto path, opencode_config_path(scope, project_dir));
    // When nothing is at the path, that is a normal outcome, reported along with the path that
    // would be used.
    if (!entry_exists(path)) return OpencodeConfigFile{path, false, std::nullopt};
    // A FIFO or device under that name (a checked-out tree can hold one) would block or never end the read.
    if (!is_file(path)) return make_error(fmt::format("Failed to read {}: not a regular file", path.string()));
    auto text = read_text_file(path);
    // Failures to read or decode are prefixed with the path.
    if (!text.ok()) return make_error(fmt::format("Failed to read {}: {}", path.string(), text.error()));
    return OpencodeConfigFile{path, true, std::move(text).value()};
}

Result<ExecResult> write_opencode_config(const std::string& scope, const std::string& project_dir,
                                         const std::string& content) {
    TRY(auto path, opencode_config_path(scope, project_dir));
    // The folder is created first, so a global write works even before the user's configuration
    // folder exists.
    auto folder = path.parent_path();
    if (auto made = create_dirs(folder); !made.ok())
        return make_error(fmt::format("Failed to create config dir {}: {}", folder.string(), made.error()));
    if (auto written = write_file(path, content); !written.ok())
        return make_error(fmt::format("Failed to write {}: {}", path.string(), written.error()));
    // A success carries "Wrote <path>" as its stdout.
    return exec_success(fmt::format("Wrote {}", path.string()));
}

Status seed_project_opencode_config(const std::string& project_dir) {
    // Only presence matters here: a file the engine reads but Lanterna cannot decode is still left alone.
    TRY(auto path, opencode_config_path("project", project_dir));
    // An existing entry of any kind, including one that is not a regular file, stops the seed.
    if (entry_exists(path)) return ok_status();
    Json seed = Json::object();
    seed["$schema"] = kEngineConfigSchemaUrl;
    // Writing through write_opencode_config works out the same path again, so the seed lands where
    // a later read will look. For example, a fresh project gets an opencode.jsonc holding only
    // $schema.
    TRY(auto written, write_opencode_config("project", project_dir, to_pretty_json(seed) + "\n"));
    (void)written;
    return ok_status();
}

}  // namespace lanterna
