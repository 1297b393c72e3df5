#pragma once
// Unpacks a configuration archive into an empty folder: only "opencode.json" and ".opencode/...",
// never secret files, and never anything outside the folder.
#include <filesystem>
#include <string>

#include "core/result.h"

namespace lanterna {

// Checks that the target is empty (or absent), creates it, unpacks the archive's configuration entries and
// checks that a ".opencode" entry exists afterwards. Stops at the first failure; what was written stays.
Status unpack_config_archive(const std::string& archive_path, const std::string& target_dir);

}  // namespace lanterna
