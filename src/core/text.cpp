/*
 * Provides UTF-8-aware string helpers. sequence_length checks the shape of one encoded character,
 * and decode_at turns it into a code point. Trim, counting, clipping and repair all step through
 * the text by these sequences. An invalid byte either stops a scan (trim) or counts as one
 * character (char_count, keep_last_chars, to_valid_utf8). The remaining splitters and prefix tests
 * work on plain bytes.
 */
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace lanterna {
namespace {

// Length of the UTF-8 sequence starting at `i`, or 0 when it is not a valid sequence.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the length: 0xC3 >> 5 is 0x6, so 2 bytes. Only the lead byte's pattern
    // and the 10xxxxxx form of each following byte are checked. A sequence that runs past the end
    // returns 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return len;
}

// Expects a length that sequence_length already confirmed. For "é" (C3 A9): (0x03 << 6) | 0x29 =
// 0xE9.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (len) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// Holds the White_Space code points: ASCII controls 9 to 13, space, NEL, NBSP, the listed others,
// and the range U+2000 to U+200A.
bool is_unicode_space(std::uint32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto len = sequence_length(text, begin);
        // An invalid byte ends the scan, so white space after it is kept.
        if (len == 0 || !is_unicode_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Walk back to the start of the last sequence.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        auto len = sequence_length(text, start);
        // If the sequence found does not end exactly at end, the tail is invalid and trimming
        // stops there.
        if (len == 0 || start + len != end || !is_unicode_space(decode_at(text, start, len))) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    // An invalid byte advances by one and counts as one: "a\xFFb" gives 3.
    for (std::size_t i = 0; i < text.size(); ++count) {
        auto len = sequence_length(text, i);
        i += len == 0 ? 1 : len;
    }
    return count;
}

std::string keep_last_chars(std::string_view text, std::size_t max_chars) {
    // Collect sequence starts from the front so invalid bytes are counted the same way as char_count.
    std::vector<std::size_t> starts;
    starts.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        starts.push_back(i);
        auto len = sequence_length(text, i);
        i += len == 0 ? 1 : len;
    }
    if (starts.size() <= max_chars) return std::string(text);
    if (max_chars == 0) return {};
    // For "héllo" with max_chars 2, starts is [0,1,3,4,5], starts[3] is 4, and the result is "lo".
    return std::string(text.substr(starts[starts.size() - max_chars]));
}

std::string clip_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto len = sequence_length(bytes, i);
        // Each invalid byte is replaced on its own by U+FFFD, so two bad bytes give two
        // replacement characters.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // The final piece is always added, including the empty one after a trailing separator.
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace lanterna
