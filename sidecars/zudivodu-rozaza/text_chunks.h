#pragma once
// Long answers go out as several messages, each within the platform's limit.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lanterna::router_program {

// Cuts `text` into pieces of at most `limit` Unicode scalar values, preferring to cut after a paragraph break,
// then a line break, then a space, and never inside a UTF-8 sequence. Empty text gives no piece.
std::vector<std::string> split_text(std::string_view text, std::size_t limit);

}  // namespace lanterna::router_program
