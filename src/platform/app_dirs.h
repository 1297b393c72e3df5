#pragma once
// Where the OS keeps an application's directories, for our bundle identifier.
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace lanterna::platform {

inline constexpr const char* kBundleIdentifier = "dev.lanterna.desktop";

// Each fails with the OS service's error text (callers wrap it in their own words).
Result<std::filesystem::path> app_data_dir();
Result<std::filesystem::path> app_config_dir();
Result<std::filesystem::path> app_local_data_dir();
Result<std::filesystem::path> app_cache_dir();

// Directory of the running executable.
std::optional<std::filesystem::path> executable_path();
// Resources shipped beside the executable (icons, sidecars); none when not installed as a bundle.
std::optional<std::filesystem::path> resource_dir();

}  // namespace lanterna::platform
