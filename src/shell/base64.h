#pragma once
// Base64 (standard alphabet, padded) for the bodies the page and native code hand each other.
#include <optional>
#include <string>
#include <string_view>

namespace lanterna {

std::string base64_encode(std::string_view bytes);
// None when the text is not valid base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace lanterna
