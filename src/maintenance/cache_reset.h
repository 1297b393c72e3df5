#pragma once
// Removes the engine's cache folders and says what was removed, what was not there and what failed.
#include <filesystem>
#include <vector>

#include "core/json.h"

namespace lanterna {

// {removed, missing, errors}; never fails, a folder that cannot be removed is reported in `errors`.
Json reset_cache_folders(const std::vector<std::filesystem::path>& folders);

Json reset_opencode_cache();

}  // namespace lanterna
