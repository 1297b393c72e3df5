#pragma once
// Changing a JSON5 engine configuration in place: a merge patch becomes edits of the text, so the comments,
// layout and spelling of everything the patch does not touch survive.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace lanterna::server_program {

// The text with `patch` (a JSON merge patch) applied, or none when the text cannot be edited in place (a
// top level that is not an object, a key written twice) or when the edited text would not read back as
// `expected`. Members that change are written as JSON; an object that loses all its members is written anew.
std::optional<std::string> patch_json5_text(std::string_view text, const Json& patch, const Json& expected);

}  // namespace lanterna::server_program
