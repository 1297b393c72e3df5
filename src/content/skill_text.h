#pragma once
// Pure rules for skills: the naming rule, bundle file paths, and what the listing reads out of "SKILL.md".
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lanterna {

// Trimmed; lower-case ASCII letters, digits and single inner '-'. Fails with "skill name is required" or
// "skill name must be kebab-case".
Result<std::string> validate_skill_name(const std::string& text);

// Trim, '\' to '/', refuse absolute paths and "." / ".." segments, drop empty segments. Fails with
// "skill file path is required", "skill file path must be relative",
// "skill file path traversal is not allowed".
Result<std::string> normalize_bundle_path(const std::string& text);

// The first body line outside front matter and headings, backticks removed, cut to 180 characters + "...".
std::optional<std::string> skill_description(std::string_view markdown);

// Front-matter "trigger"/"when", else the first line of a "When to use" section.
std::optional<std::string> skill_trigger(std::string_view markdown);

}  // namespace lanterna
