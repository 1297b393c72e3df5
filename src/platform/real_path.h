#pragma once
// The canonical absolute form of a path (every symbolic link resolved), as the OS's real-path call gives it.
#include <filesystem>
#include <optional>

namespace lanterna::platform {

// None when the path does not exist or cannot be resolved.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path);

}  // namespace lanterna::platform
