#pragma once
// Packs a local workspace's engine set-up ("opencode.json" and the ".opencode" folder) into a ZIP archive.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace lanterna {

struct ExportFile {
    std::filesystem::path absolute;
    std::string relative;  // the entry name: "/"-separated, valid UTF-8
};

struct ExportSelection {
    std::vector<ExportFile> included;
    std::vector<std::string> excluded;  // secret files left out, each once, in walk order
};

// "opencode.json" when it is a regular file, then every regular file below ".opencode" in walk order
// (links neither followed nor packed), secret files set aside.
Result<ExportSelection> collect_export_files(const std::filesystem::path& workspace_folder);

struct ManifestWorkspace {
    std::string id;
    std::string name;
    std::string path;
};

// "manifest.json": pretty JSON with keys in ascending byte order.
std::string export_manifest_text(std::uint64_t created_at_ms, const std::vector<std::string>& excluded,
                                 const std::vector<std::string>& included, const ManifestWorkspace& workspace);

// Writes the archive at `output_path` (entries in selection order, then the manifest) and answers the report
// {outputPath, included, excluded}.
Result<Json> write_export_archive(const std::string& output_path, const ExportSelection& selection,
                                  const ManifestWorkspace& workspace);

// The command: looks the workspace up in the state file and exports it.
Result<Json> workspace_export_config(const std::string& workspace_id, const std::string& output_path);

}  // namespace lanterna
