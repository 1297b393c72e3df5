#pragma once
// The compiled-in constants document ("constants.json") and the engine version it pins.
#include <string>
#include <string_view>

namespace lanterna {

// The document's text, as compiled in.
std::string_view engine_constants_document();

// `opencodeVersion`, trimmed, without leading "v" characters: "1.14.34".
std::string pinned_engine_version();

}  // namespace lanterna
