#pragma once
// JSON5 reader for engine configuration files: comments, trailing commas, unquoted keys, single quotes,
// hexadecimal, leading/trailing decimal points, +/-Infinity and NaN, line continuations. Errors in plain words.
#include <string_view>

#include "core/json.h"

namespace lanterna {

Result<Json> parse_json5(std::string_view text);

}  // namespace lanterna
