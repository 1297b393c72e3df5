#pragma once
// What the settings screen shows about this build and whether self-update can work from where it runs.
#include <filesystem>
#include <optional>

#include "core/json.h"

namespace lanterna {

inline constexpr const char* kAppVersion = "0.11.199";

// {version, gitSha, buildEpoch, quillionDevMode}; the revision and time are null unless the build fixed them.
Json app_build_info();

// {supported, reason, executablePath, appBundlePath} for an executable path (none when it is unknown).
Json updater_environment_for(const std::optional<std::filesystem::path>& executable);
Json updater_environment();

}  // namespace lanterna
