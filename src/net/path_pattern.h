#pragma once
// Route patterns over raw paths: literal segments, "{name}" for exactly one non-empty segment, and "{*}" as the
// last segment for the rest of the path (at least one segment, slashes included). Parameters come out
// percent-decoded one segment at a time, so an encoded slash stays inside its parameter and whoever turns it into
// a file name refuses it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanterna::net {

// "a/b" -> {"a", "b"}; "" -> {}; "/a" -> {"", "a"}; "a/" -> {"a", ""}.
std::vector<std::string> split_path_segments(std::string_view path);

class PathPattern {
public:
    explicit PathPattern(std::string_view pattern);

    // The parameters in pattern order, or none when the raw (still encoded) path does not match.
    std::optional<std::vector<std::string>> match(std::string_view raw_path) const;
    std::optional<std::vector<std::string>> match(const std::vector<std::string>& raw_segments) const;

    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::vector<std::string> segments_;
};

}  // namespace lanterna::net
