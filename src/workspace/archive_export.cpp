#include "workspace/archive_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "workspace/archive_names.h"
#include "workspace/archive_writer.h"
#include "workspace/state.h"

namespace lanterna {
namespace {

std::string os_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string entry_name_for(const fs::path& relative) {
    std::string text = to_valid_utf8(relative.string());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

void add_excluded(std::vector<std::string>& excluded, const std::string& name) {
    if (std::find(excluded.begin(), excluded.end(), name) == excluded.end()) excluded.push_back(name);
}

Status walk_config_folder(const fs::path& root, const fs::path& config_folder, ExportSelection& out) {
    std::error_code ec;
    if (!fs::is_directory(config_folder, ec)) return ok_status();
    fs::recursive_directory_iterator it(config_folder, fs::directory_options::none, ec);
    if (ec) return make_error(config_folder.string() + ": " + os_text(ec));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        auto status = it->symlink_status(type_ec);
        if (type_ec) return make_error(it->path().string() + ": " + os_text(type_ec));
        if (!fs::is_regular_file(status)) continue;
        fs::path relative = it->path().lexically_relative(root);
        if (relative.empty()) return make_error("Failed to compute relative path: " + it->path().string());
        std::string name = entry_name_for(relative);
        if (is_secret_file_name(name))
            add_excluded(out.excluded, name);
        else
            out.included.push_back({it->path(), name});
    }
    if (ec) return make_error(config_folder.string() + ": " + os_text(ec));
    return ok_status();
}

Result<std::string> read_whole(int fd) {
    std::string out;
    char buffer[64 * 1024];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(errno_text(errno));
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

Status pack_file(ZipWriter& writer, const ExportFile& file) {
    std::string shown = file.absolute.string();
    int fd = ::open(file.absolute.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error("Failed to read " + shown + ": " + errno_text(errno));
    auto content = read_whole(fd);
    ::close(fd);
    if (!content.ok()) return make_error("Failed to read " + shown + ": " + content.error());
    if (auto s = writer.start_entry(file.relative, content->size()); !s.ok())
        return make_error("Failed to add " + file.relative + ": " + s.error());
    if (auto s = writer.write(*content); !s.ok()) return make_error("Failed to write " + shown + ": " + s.error());
    return ok_status();
}

}  // namespace

Result<ExportSelection> collect_export_files(const fs::path& workspace_folder) {
    ExportSelection out;
    std::error_code ec;
    fs::path top = workspace_folder / "opencode.json";
    if (fs::is_regular_file(top, ec)) out.included.push_back({top, "opencode.json"});
    TRY_STATUS(walk_config_folder(workspace_folder, workspace_folder / ".opencode", out));
    return out;
}

std::string export_manifest_text(std::uint64_t created_at_ms, const std::vector<std::string>& excluded,
                                 const std::vector<std::string>& included, const ManifestWorkspace& workspace) {
    Json manifest = Json::object();
    manifest["createdAtMs"] = created_at_ms;
    manifest["excluded"] = excluded;
    manifest["included"] = included;
    manifest["version"] = 1;
    manifest["workspace"] = Json{{"id", workspace.id}, {"name", workspace.name}, {"path", workspace.path}};
    return to_pretty_json(manifest);
}

Result<Json> write_export_archive(const std::string& output_path, const ExportSelection& selection,
                                  const ManifestWorkspace& workspace) {
    auto writer = ZipWriter::create(output_path, std::time(nullptr));
    if (!writer.ok()) return make_error("Failed to create " + output_path + ": " + writer.error());

    std::vector<std::string> written;
    written.reserve(selection.included.size());
    for (const auto& file : selection.included) {
        TRY_STATUS(pack_file(**writer, file));
        written.push_back(file.relative);
    }

    std::string manifest = export_manifest_text(now_ms(), selection.excluded, written, workspace);
    if (auto s = (*writer)->start_entry("manifest.json", manifest.size()); !s.ok())
        return make_error("Failed to add manifest: " + s.error());
    if (auto s = (*writer)->write(manifest); !s.ok()) return make_error("Failed to write manifest: " + s.error());
    if (auto s = (*writer)->finish(); !s.ok()) return make_error("Failed to finalize export: " + s.error());

    Json report = Json::object();
    report["outputPath"] = output_path;
    report["included"] = written.size();
    report["excluded"] = selection.excluded;
    return report;
}

Result<Json> workspace_export_config(const std::string& workspace_id_arg, const std::string& output_path_arg) {
    std::string workspace_id = trim(workspace_id_arg);
    if (workspace_id.empty()) return make_error("workspaceId is required");
    std::string output_path = trim(output_path_arg);
    if (output_path.empty()) return make_error("outputPath is required");

    TRY(auto state, load_workspace_state());
    const WorkspaceInfo* workspace = find_workspace(state, workspace_id);
    if (!workspace) return make_error("Unknown workspaceId");
    if (workspace->is_remote()) return make_error("Workspace export is only supported for local workspaces");

    fs::path root(workspace->path);
    std::error_code ec;
    if (!fs::exists(root, ec)) return make_error("Workspace path not found: " + workspace->path);

    fs::path parent = fs::path(output_path).parent_path();
    if (!parent.empty()) {
        if (auto s = create_dirs(parent); !s.ok())
            return make_error("Failed to create export folder " + parent.string() + ": " + s.error());
    }

    TRY(auto selection, collect_export_files(root));
    if (selection.included.empty()) return make_error("No workspace config files found to export");
    return write_export_archive(output_path, selection, {workspace->id, workspace->name, workspace->path});
}

}  // namespace lanterna
