#include "workspace/archive_import.h"

#include <system_error>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "workspace/archive_names.h"
#include "workspace/archive_unpack.h"
#include "workspace/quillion_config.h"
#include "workspace/state.h"

namespace lanterna {
namespace {

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
    if (!text || is_blank(*text)) return std::nullopt;
    return text;
}

std::string folder_name(const std::string& target_dir) {
    std::string last(last_path_component(target_dir));
    if (to_valid_utf8(last) != last) return {};
    return last;
}

}  // namespace

Result<ImportedIdentity> adopt_imported_config(const std::string& target_dir, const std::optional<std::string>& name) {
    ImportedIdentity out{"", "starter"};
    std::optional<std::string> candidate = non_blank(name);
    fs::path config_path = quillion_config_path(target_dir);
    std::error_code ec;
    if (!fs::exists(config_path, ec)) {
        TRY_STATUS(write_quillion_config(target_dir, created_quillion_config(target_dir, "starter", now_ms())));
    } else {
        auto text = read_file(config_path);
        if (!text.ok()) return make_error("Failed to read " + config_path.string() + ": " + text.error());
        // A file that does not parse is left exactly as it came out of the archive.
        if (auto config = parse_quillion_config(*text); config.ok()) {
            config->authorized_roots = {target_dir};
            if (config->workspace) {
                if (!candidate) candidate = non_blank(config->workspace->name);
                if (config->workspace->preset && !is_blank(*config->workspace->preset))
                    out.preset = *config->workspace->preset;
            }
            TRY_STATUS(write_quillion_config(target_dir, *config));
        }
    }
    if (candidate)
        out.name = trim(*candidate);
    else if (auto last = folder_name(target_dir); !last.empty())
        out.name = trim(last);
    else
        out.name = "Workspace";
    return out;
}

Result<Json> workspace_import_config(const std::string& archive_path_arg, const std::string& target_dir_arg,
                                     const std::optional<std::string>& name) {
    std::string archive_path = trim(archive_path_arg);
    if (archive_path.empty()) return make_error("archivePath is required");
    std::string target_dir = trim(target_dir_arg);
    if (target_dir.empty()) return make_error("targetDir is required");

    TRY_STATUS(unpack_config_archive(archive_path, target_dir));
    TRY(auto identity, adopt_imported_config(target_dir, name));

    std::string path = normalize_local_path(target_dir);
    TRY(auto state, load_workspace_state());
    WorkspaceInfo info = make_local_workspace(identity.name, path, identity.preset, now_ms());
    std::string id = info.id;
    upsert_workspace(state, std::move(info));
    state.selected_workspace_id = id;
    TRY_STATUS(save_workspace_state(state));
    return workspace_list_to_json(workspace_list(std::move(state)));
}

}  // namespace lanterna
