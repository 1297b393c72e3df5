/*
 * Reads a skill's Markdown for the listing: the description is the first body line with backticks
 * removed and cut to 180 characters, and the trigger is a front-matter "trigger" or "when" value,
 * else the first item under a "When to use" heading. Both readers walk the text with
 * for_each_line, whose visitor ends the walk by returning true. for_each_body_line adds the
 * skipping of "---" blocks and blank lines on top of it. Two validators check skill names and turn
 * bundle file paths into a relative form joined with '/'.
 */
#include "content/skill_text.h"

#include <vector>

#include "core/text.h"

namespace lanterna {
namespace {

// Counted in UTF-8 characters by first_chars, not in bytes.
constexpr std::size_t kDescriptionChars = 180;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Trimmed view of `text`: ASCII white space is cut here; other Unicode white space at an edge goes through the
// shared trim, whose result is the same characters starting at the first one that is not white space.
std::string_view trim_view(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    // When both edges are non-space ASCII after the loops, nothing is left to trim, so the slower
    // shared trim runs only when an edge is a multi-byte character.
    if (text.empty() ||
        (static_cast<unsigned char>(text.front()) < 0x80 && static_cast<unsigned char>(text.back()) < 0x80))
        return text;
    auto trimmed = trim(text);
    if (trimmed.empty()) return {};
    return text.substr(text.find(trimmed), trimmed.size());
}

// Calls `visit` with each line (split at '\n', one trailing '\r' dropped, trimmed) until it returns true.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    // An empty text visits nothing, and a text ending in '\n' stops after its last line without
    // visiting an empty one. Example: "a\n\nb" visits "a", "" and "b".
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (visit(trim_view(line))) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

// Like for_each_line, but skipping "---" blocks and blank lines.
template <typename Visit>
void for_each_body_line(std::string_view text, Visit visit) {
    // Each lone "---" line flips the flag, so lines between any pair are skipped, not just the
    // opening front matter. An unclosed "---" hides the rest of the text.
    bool in_block = false;
    for_each_line(text, [&](std::string_view line) {
        if (line == "---") {
            in_block = !in_block;
            return false;
        }
        if (in_block || line.empty()) return false;
        return visit(line);
    });
}

// Any leading '#' makes a heading, with or without a space after it.
bool is_heading(std::string_view line) { return !line.empty() && line.front() == '#'; }

// Steps through the text by UTF-8 lead byte: below 0x80 takes one byte, 110xxxxx two, 1110xxxx
// three, others four. The min keeps the copy inside the text when the last lead byte claims more
// bytes than remain. cut is true only when bytes are left after `count` characters. Example:
// "héllo" with count 2 takes 'h' and the two-byte 'é', so i = 3 and cut is true.
std::string first_chars(std::string_view text, std::size_t count, bool& cut) {
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size() && chars < count) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        i += len;
        ++chars;
    }
    cut = i < text.size();
    return std::string(text.substr(0, std::min(i, text.size())));
}

// Strips only a matching pair of the same quote, then trims the inside. A one-character value or
// mismatched quotes stay as they are.
std::string without_quotes(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return trim(value);
}

// The first line must be exactly "---" after trimming, or no front matter is read at all. The walk
// ends at the closing "---". The first "trigger" or "when" key (any ASCII case) with a non-empty
// value wins. A key with an empty value is passed over, and later lines are still read. Example:
// `When: "on deploy"` gives on deploy.
std::optional<std::string> frontmatter_trigger(std::string_view markdown) {
    std::optional<std::string> found;
    bool first = true;
    for_each_line(markdown, [&](std::string_view line) {
        if (first) {
            first = false;
            return line != "---";
        }
        if (line == "---") return true;
        auto colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) return false;
        auto key = to_lower_ascii(trim_view(line.substr(0, colon)));
        if (key != "trigger" && key != "when") return false;
        auto value = without_quotes(std::string(trim_view(line.substr(colon + 1))));
        if (value.empty()) return false;
        found = std::move(value);
        return true;
    });
    return found;
}

// Drops a run of '-', '*' or '+', the white space after it, then a run of digits, ')' and '.'.
// Example: "- 1. Deploy" and "2) Deploy" both give "Deploy".
std::string clean_list_marker(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == '-' || line[i] == '*' || line[i] == '+')) ++i;
    auto rest = line.substr(i);
    // Leading white space only: the trimmed text starts at the first character that is not white space.
    auto trimmed = trim_view(rest);
    std::string left = trimmed.empty() ? "" : std::string(rest.substr(rest.find(trimmed)));
    std::size_t j = 0;
    while (j < left.size() && ((left[j] >= '0' && left[j] <= '9') || left[j] == ')' || left[j] == '.')) ++j;
    return std::string(trim_view(std::string_view(left).substr(j)));
}

// A heading opens the section only when its text without the leading '#'s is "when to use" in any
// ASCII case. Any other heading closes it again. The first line inside that is still non-empty
// after clean_list_marker wins.
std::optional<std::string> section_trigger(std::string_view markdown) {
    bool open = false;
    std::optional<std::string> found;
    for_each_body_line(markdown, [&](std::string_view line) {
        if (is_heading(line)) {
            while (!line.empty() && line.front() == '#') line.remove_prefix(1);
            open = to_lower_ascii(trim_view(line)) == "when to use";
            return false;
        }
        if (!open) return false;
        auto cleaned = clean_list_marker(line);
        if (cleaned.empty()) return false;
        found = std::move(cleaned);
        return true;
    });
    return found;
}

}  // namespace

// Example: " my-skill " passes as "my-skill", while "My-Skill", "-a", "a-" and "a--b" fail. The
// separate '-' checks run before the character loop, and the character loop alone rejects upper
// case and other characters.
Result<std::string> validate_skill_name(const std::string& text) {
    auto name = trim(text);
    if (name.empty()) return make_error("skill name is required");
    bool valid = name.front() != '-' && name.back() != '-' && name.find("--") == std::string::npos;
    for (char c : name) valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    if (!valid) return make_error("skill name must be kebab-case");
    return name;
}

// The leading '/' check comes after '\' is turned into '/', so "\abs" is refused too. Empty
// segments vanish, so "a//b/" gives "a/b". "./a" is refused because its "." segment is checked.
Result<std::string> normalize_bundle_path(const std::string& text) {
    auto path = trim(text);
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.empty()) return make_error("skill file path is required");
    if (path.front() == '/') return make_error("skill file path must be relative");
    std::string joined;
    std::string_view rest = path;
    while (!rest.empty()) {
        auto end = rest.find('/');
        auto segment = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (segment.empty()) continue;
        if (segment == "." || segment == "..") return make_error("skill file path traversal is not allowed");
        // A NUL would cut the path short at the system call and write somewhere else.
        if (segment.find('\0') != std::string_view::npos)
            return make_error("skill file path must not contain a NUL character");
        if (!joined.empty()) joined += '/';
        joined += segment;
    }
    if (joined.empty()) return make_error("skill file path is required");
    return joined;
}

// Headings, blank lines and lines made only of backticks are passed over. Example: a 200-character
// line gives its first 180 characters plus "...", while a line of exactly 180 characters gets no
// "...".
std::optional<std::string> skill_description(std::string_view markdown) {
    std::optional<std::string> found;
    for_each_body_line(markdown, [&](std::string_view line) {
        if (is_heading(line)) return false;
        std::string text;
        for (char c : line)
            if (c != '`') text += c;
        if (text.empty()) return false;
        bool cut = false;
        auto head = first_chars(text, kDescriptionChars, cut);
        found = cut ? head + "..." : head;
        return true;
    });
    return found;
}

// Front matter wins whenever it yields a value, even when a "When to use" section is also present.
std::optional<std::string> skill_trigger(std::string_view markdown) {
    if (auto found = frontmatter_trigger(markdown)) return found;
    return section_trigger(markdown);
}

}  // namespace lanterna
