/*
 * Matches request paths against route patterns segment by segment. split_path_segments splits a
 * path on '/' and keeps empty segments. A PathPattern splits its pattern text once, when it is
 * constructed. Each match splits the path the same way and walks both segment lists side by side,
 * collecting parameters in pattern order.
 */
#include "net/path_pattern.h"

#include "core/encoding.h"
#include "core/text.h"

namespace lanterna::net {
namespace {

bool is_parameter(const std::string& segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

std::vector<std::string> split_path_segments(std::string_view path) {
    if (path.empty()) return {};
    return split(path, '/');
}

PathPattern::PathPattern(std::string_view pattern) : text_(pattern), segments_(split_path_segments(pattern)) {}

std::optional<std::vector<std::string>> PathPattern::match(std::string_view raw_path) const {
    return match(split_path_segments(raw_path));
}

// Example: pattern "/w/{id}/opencode/{*}" has segments {"", "w", "{id}", "opencode", "{*}"}, and
// "/w/a%20b/opencode/x/y" gives {"a b", "x/y"}. Literal segments are compared still encoded.
std::optional<std::vector<std::string>> PathPattern::match(const std::vector<std::string>& raw) const {
    std::vector<std::string> params;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const auto& want = segments_[i];
        if (i >= raw.size()) return std::nullopt;
        // Checked before is_parameter because "{*}" also has braces. Any segments after it in the
        // pattern are never looked at.
        if (want == "{*}") {
            std::string rest;
            for (std::size_t j = i; j < raw.size(); ++j) rest += (j > i ? "/" : "") + percent_decode(raw[j]);
            params.push_back(std::move(rest));
            return params;
        }
        if (is_parameter(want)) {
            if (raw[i].empty()) return std::nullopt;
            params.push_back(percent_decode(raw[i]));
        } else if (want != raw[i]) {
            return std::nullopt;
        }
    }
    // A path with more segments than the pattern fails here.
    if (raw.size() != segments_.size()) return std::nullopt;
    return params;
}

}  // namespace lanterna::net
