/*
 * Converts the quillion configuration between WorkspaceQuillionConfig and JSON and moves it to and
 * from ".opencode/quillion.json". Decoding goes through RecordFields, so errors use its wording.
 * Reading falls back to a default when the file is absent, and writing creates ".opencode" first
 * and replaces the file atomically. created_quillion_config builds the record written when a
 * workspace is created.
 */
#include "workspace/quillion_config.h"

#include <fmt/format.h>

#include <cerrno>

#include "core/files.h"
#include "core/record_fields.h"
#include "core/text.h"

namespace lanterna {

Json quillion_config_to_json(const WorkspaceQuillionConfig& c) {
    Json j = Json::object();
    j["version"] = c.version;
    // A missing workspace is written as an explicit null, while a missing reload is left out;
    // unset optional fields inside either become null.
    if (c.workspace) {
        Json w = Json::object();
        w["name"] = json_opt(c.workspace->name);
        w["createdAt"] = c.workspace->created_at ? Json(*c.workspace->created_at) : Json(nullptr);
        w["preset"] = json_opt(c.workspace->preset);
        j["workspace"] = std::move(w);
    } else {
        j["workspace"] = nullptr;
    }
    j["authorizedRoots"] = c.authorized_roots;
    if (c.reload) {
        Json r = Json::object();
        r["auto"] = c.reload->auto_reload ? Json(*c.reload->auto_reload) : Json(nullptr);
        r["resume"] = c.reload->resume ? Json(*c.reload->resume) : Json(nullptr);
        j["reload"] = std::move(r);
    }
    return j;
}

static Result<WorkspaceQuillionWorkspace> workspace_from_json(const Json& value) {
    TRY(auto f, RecordFields::open(value, "WorkspaceQuillionWorkspace"));
    WorkspaceQuillionWorkspace w;
    TRY(w.name, f.opt_string("name"));
    TRY(w.created_at, f.opt_u64("createdAt"));
    TRY(w.preset, f.opt_string("preset"));
    return w;
}

static Result<WorkspaceQuillionReload> reload_from_json(const Json& value) {
    TRY(auto f, RecordFields::open(value, "WorkspaceQuillionReload"));
    WorkspaceQuillionReload r;
    TRY(r.auto_reload, f.opt_bool("auto"));
    TRY(r.resume, f.opt_bool("resume"));
    return r;
}

Result<WorkspaceQuillionConfig> quillion_config_from_json(const Json& value) {
    TRY(auto f, RecordFields::open(value, "WorkspaceQuillionConfig"));
    WorkspaceQuillionConfig c;
    // The cap rejects anything above the u32 range: 4294967296 fails with "invalid value: integer
    // `4294967296`, expected u32", and a negative version fails with the same wording.
    TRY(auto version, f.unsigned_int("version", UINT32_MAX, "u32"));
    c.version = static_cast<std::uint32_t>(version);
    // A null workspace is treated like a missing key.
    if (const Json* w = f.find("workspace"); w && !w->is_null()) {
        TRY(auto workspace, workspace_from_json(*w));
        c.workspace = std::move(workspace);
    }
    // A missing list leaves no roots, but a null one fails as not a sequence; the first non-string
    // item stops the whole decode.
    if (const Json* roots = f.find("authorizedRoots")) {
        if (!roots->is_array()) return make_error(invalid_type_text(*roots, "a sequence"));
        for (const auto& root : *roots) {
            if (!root.is_string()) return make_error(invalid_type_text(root, "a string"));
            c.authorized_roots.push_back(root.get<std::string>());
        }
    }
    if (const Json* r = f.find("reload"); r && !r->is_null()) {
        TRY(auto reload, reload_from_json(*r));
        c.reload = reload;
    }
    return c;
}

Result<WorkspaceQuillionConfig> parse_quillion_config(std::string_view text) {
    TRY(auto json, parse_json(text));
    return quillion_config_from_json(json);
}

WorkspaceQuillionConfig default_quillion_config(const std::string& workspace_folder) {
    WorkspaceQuillionConfig c;
    c.authorized_roots = {workspace_folder};
    return c;
}

WorkspaceQuillionConfig created_quillion_config(const std::string& folder, const std::string& preset,
                                                std::uint64_t created_at) {
    // A trailing separator leaves filename() empty, hence the parent fallback. "/" has neither,
    // and a name that is ".", ".." or changed by to_valid_utf8 is also replaced by "Workspace".
    auto last = fs::path(folder).filename().string();
    if (last.empty()) last = fs::path(folder).parent_path().filename().string();  // "a/b/" names "b"
    if (last.empty() || last == "." || last == ".." || to_valid_utf8(last) != last) last = "Workspace";
    WorkspaceQuillionConfig c;
    c.workspace = WorkspaceQuillionWorkspace{last, created_at, preset};
    c.authorized_roots = {folder};
    return c;
}

fs::path quillion_config_path(const fs::path& workspace_folder) {
    return workspace_folder / ".opencode" / "quillion.json";
}

Result<WorkspaceQuillionConfig> read_quillion_config(const std::string& workspace_folder) {
    auto file = quillion_config_path(workspace_folder);
    std::error_code ec;
    // symlink_status does not follow links, so only an absent path or a failed lookup falls back
    // to the default; a dangling link goes on to the read.
    auto status = fs::symlink_status(file, ec);
    if (ec || status.type() == fs::file_type::not_found) return default_quillion_config(workspace_folder);
    // A directory at the path is reported as EISDIR instead of being read.
    auto text = is_dir(file) ? Result<std::string>(make_error(errno_text(EISDIR))) : read_file(file);
    if (!text.ok()) return make_error(fmt::format("Failed to read {}: {}", file.string(), text.error()));
    auto config = parse_quillion_config(*text);
    if (!config.ok()) return make_error(fmt::format("Failed to parse {}: {}", file.string(), config.error()));
    return std::move(config).value();
}

Status write_quillion_config(const std::string& workspace_folder, const WorkspaceQuillionConfig& config) {
    auto dir = fs::path(workspace_folder) / ".opencode";
    auto made = create_dirs(dir);
    if (!made.ok()) return make_error(fmt::format("Failed to create {}: {}", dir.string(), made.error()));
    auto file = quillion_config_path(workspace_folder);
    // Replaced whole and owner-only, like the state file: a crash never leaves half a configuration.
    auto written = write_file_atomic(file, to_pretty_json(quillion_config_to_json(config)), fs::perms(0600));
    if (!written.ok()) return make_error(fmt::format("Failed to write {}: {}", file.string(), written.error()));
    return ok_status();
}

}  // namespace lanterna
