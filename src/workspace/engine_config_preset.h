#pragma once
// Preparing a new workspace's engine configuration ("opencode.jsonc" / "opencode.json") for a preset.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace lanterna {

namespace fs = std::filesystem;

struct PresetAdjustment {
    Json config;
    bool changed = false;
};

// Pure: `existing` is the parsed object of an existing file, or none when there is no file.
PresetAdjustment apply_preset(std::optional<Json> existing, const std::string& preset);

// Pretty JSON with object keys in ascending byte order at every level.
std::string sorted_pretty_json(const Json& value);

// Reads, adjusts and (only when something changed) rewrites the folder's engine configuration.
// A file that does not parse as JSON5, or is not an object, is left untouched and nothing is added.
Status adjust_engine_config(const fs::path& folder, const std::string& preset);

}  // namespace lanterna
