#pragma once
// JSON with keys kept in insertion order, so records serialise in the order they are built.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lanterna {

using Json = nlohmann::ordered_json;

// Strict JSON. Errors are plain words with line and column.
Result<Json> parse_json(std::string_view text);

// Two-space indentation, `"key": value`, UTF-8 kept as is. No trailing newline.
std::string to_pretty_json(const Json& value);

// Compact single-line form.
std::string to_compact_json(const Json& value);

// Null when absent, the string otherwise.
Json json_opt(const std::optional<std::string>& value);

}  // namespace lanterna
