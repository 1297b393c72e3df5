#include "content/skill_text.h"

#include <vector>

#include "core/text.h"

namespace lanterna {
namespace {

constexpr std::size_t kDescriptionChars = 180;

// Lines split at '\n' with one trailing '\r' removed.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool is_heading(std::string_view line) { return !line.empty() && line.front() == '#'; }

// Lines that are neither front matter nor blank, trimmed, in order.
std::vector<std::string> body_lines(std::string_view markdown) {
    std::vector<std::string> out;
    bool in_block = false;
    for (auto raw : split_lines(markdown)) {
        auto line = trim(raw);
        if (line == "---") {
            in_block = !in_block;
            continue;
        }
        if (in_block || line.empty()) continue;
        out.push_back(std::move(line));
    }
    return out;
}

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

std::string without_quotes(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return trim(value);
}

std::optional<std::string> frontmatter_trigger(std::string_view markdown) {
    auto lines = split_lines(markdown);
    if (lines.empty() || trim(lines.front()) != "---") return std::nullopt;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto line = trim(lines[i]);
        if (line == "---") break;
        auto colon = line.find(':');
        if (line.empty() || colon == std::string::npos) continue;
        auto key = to_lower_ascii(trim(std::string_view(line).substr(0, colon)));
        if (key != "trigger" && key != "when") continue;
        auto value = without_quotes(trim(std::string_view(line).substr(colon + 1)));
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

std::string clean_list_marker(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == '-' || line[i] == '*' || line[i] == '+')) ++i;
    auto rest = line.substr(i);
    // Leading white space only: the trimmed text starts at the first character that is not white space.
    auto trimmed = trim(rest);
    std::string left = trimmed.empty() ? "" : std::string(rest.substr(rest.find(trimmed)));
    std::size_t j = 0;
    while (j < left.size() && ((left[j] >= '0' && left[j] <= '9') || left[j] == ')' || left[j] == '.')) ++j;
    return trim(std::string_view(left).substr(j));
}

std::optional<std::string> section_trigger(std::string_view markdown) {
    bool open = false;
    for (const auto& line : body_lines(markdown)) {
        if (is_heading(line)) {
            std::string_view title = line;
            while (!title.empty() && title.front() == '#') title.remove_prefix(1);
            open = to_lower_ascii(trim(title)) == "when to use";
            continue;
        }
        if (!open) continue;
        auto cleaned = clean_list_marker(line);
        if (!cleaned.empty()) return cleaned;
    }
    return std::nullopt;
}

}  // namespace

Result<std::string> validate_skill_name(const std::string& text) {
    auto name = trim(text);
    if (name.empty()) return make_error("skill name is required");
    bool valid = name.front() != '-' && name.back() != '-' && name.find("--") == std::string::npos;
    for (char c : name) valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    if (!valid) return make_error("skill name must be kebab-case");
    return name;
}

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
        if (segment.find('\0') != std::string_view::npos) return make_error("skill file path must not contain a NUL character");
        if (!joined.empty()) joined += '/';
        joined += segment;
    }
    if (joined.empty()) return make_error("skill file path is required");
    return joined;
}

std::optional<std::string> skill_description(std::string_view markdown) {
    for (const auto& line : body_lines(markdown)) {
        if (is_heading(line)) continue;
        std::string text;
        for (char c : line)
            if (c != '`') text += c;
        if (text.empty()) continue;
        bool cut = false;
        auto head = first_chars(text, kDescriptionChars, cut);
        return cut ? head + "..." : head;
    }
    return std::nullopt;
}

std::optional<std::string> skill_trigger(std::string_view markdown) {
    if (auto found = frontmatter_trigger(markdown)) return found;
    return section_trigger(markdown);
}

}  // namespace lanterna
