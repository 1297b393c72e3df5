#pragma once
// JSON5 reader for engine configuration files: comments, trailing commas, unquoted keys, single quotes,
// hexadecimal, leading/trailing decimal points, explicit +, Infinity and NaN, line continuations.
//
// Representation: objects keep their keys in document order (a repeated key keeps its first position and
// takes the last value, as JavaScript does). Integers that fit go in as integers; everything else is a
// double. Infinity and NaN become non-finite doubles; the JSON writer prints those as null, so a caller
// that writes a parsed document back should check `has_non_finite_number` first.
// Errors are plain words with a 1-based line and column (columns count characters, not bytes):
// "Unexpected character '}' at line 3, column 5".
#include <cstddef>
#include <string_view>

#include "core/json.h"

namespace lanterna {

// Arrays and objects nested deeper than this are refused instead of exhausting the stack.
inline constexpr std::size_t kJson5MaxDepth = 256;

Result<Json> parse_json5(std::string_view text);

// True when the value holds Infinity or NaN anywhere (JSON cannot carry them).
bool has_non_finite_number(const Json& value);

}  // namespace lanterna
