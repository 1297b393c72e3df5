#pragma once
// Bytes written as text for URLs, headers and pages: hex digits, percent-encoding, Base64 and HTML escaping.
#include <optional>
#include <string>
#include <string_view>

namespace lanterna {

// 0..15 for a hexadecimal digit (either case), else -1.
int hex_digit_value(char c);

// Every byte outside A-Z a-z 0-9 - _ . ~ (and `also_kept`) as %XX, upper-case hex, so the text fits in a path
// segment or query value.
std::string percent_encode(std::string_view text, std::string_view also_kept = {});

// Whether '+' stands for a space (form bodies and query strings) or for itself (paths).
enum class PlusSign { literal, space };

// %XX decoded; a malformed escape stays as it is.
std::string percent_decode(std::string_view text, PlusSign plus = PlusSign::literal);
// %XX decoded; none when an escape is malformed. '+' stays itself.
std::optional<std::string> percent_decode_strict(std::string_view text);

// Standard alphabet, padded.
std::string base64_encode(std::string_view bytes);
// Whether CR and LF inside the text are skipped (wrapped Base64) or refused like any other stray character.
enum class LineBreaks { refuse, skip };
// Standard alphabet, padded to a multiple of four; none on any other character or misplaced padding.
std::optional<std::string> base64_decode(std::string_view text, LineBreaks breaks = LineBreaks::refuse);

// & < > " ' as entities, so the text is safe in element content and in quoted attribute values.
std::string html_escape(std::string_view text);

}  // namespace lanterna
