/*
 * Removes each given cache folder in turn and sorts it into removed, missing or errors. One
 * failure does not stop the folders after it.
 */
#include "maintenance/cache_reset.h"

#include <system_error>

#include "paths/paths.h"

namespace lanterna {
namespace {

// Formats the system message followed by the numeric code in parentheses.
std::string os_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// A link at the path is removed itself, never what it points to.
std::error_code remove_one(const fs::path& path) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec) return ec;
    if (fs::is_directory(status))
        fs::remove_all(path, ec);
    else
        fs::remove(path, ec);
    return ec;
}

}  // namespace

Json reset_cache_folders(const std::vector<fs::path>& folders) {
    Json removed = Json::array(), missing = Json::array(), errors = Json::array();
    for (const auto& folder : folders) {
        std::error_code ec;
        // If the status cannot be read, the folder is reported as missing rather than as an error,
        // because the returned type is then unknown or not-found.
        if (!fs::exists(fs::symlink_status(folder, ec))) {
            missing.push_back(folder.string());
            continue;
        }
        if (auto failure = remove_one(folder))
            errors.push_back("Failed to remove " + folder.string() + ": " + os_text(failure));
        else
            removed.push_back(folder.string());
    }
    Json out = Json::object();
    out["removed"] = std::move(removed);
    out["missing"] = std::move(missing);
    out["errors"] = std::move(errors);
    return out;
}

Json reset_opencode_cache() { return reset_cache_folders(engine_cache_dirs()); }

}  // namespace lanterna
