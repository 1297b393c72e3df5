#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lanterna {

// Trims Unicode white space (White_Space property) from both ends.
std::string trim(std::string_view text);
bool is_blank(std::string_view text);

std::string to_lower_ascii(std::string_view text);

// Keeps the last `max_chars` Unicode scalar values; invalid bytes count as one each.
std::string keep_last_chars(std::string_view text, std::size_t max_chars);

// Cuts to at most `max_bytes` bytes without splitting a UTF-8 sequence.
std::string clip_bytes(std::string_view text, std::size_t max_bytes);

// Number of Unicode scalar values (invalid bytes count as one each).
std::size_t char_count(std::string_view text);

// Replaces invalid UTF-8 with U+FFFD so the text can go into JSON.
std::string to_valid_utf8(std::string_view bytes);

std::vector<std::string> split_whitespace(std::string_view text);
// The pieces between each `separator`, empty ones kept: "a//b" -> {"a", "", "b"}, "" -> {""}.
std::vector<std::string> split(std::string_view text, char separator);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace lanterna
