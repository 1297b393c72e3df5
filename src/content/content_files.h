#pragma once
// File-system pieces the engine-content commands share: UTF-8 text reads, entry tests that do not follow
// links, and the containment test used before writing into a folder an outside tree may have linked away.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace lanterna {

namespace fs = std::filesystem;

bool is_valid_utf8(std::string_view bytes);

// The file's text; invalid UTF-8 fails with "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const fs::path& path);

// "No such file or directory (os error 2)", the form the core file helpers use.
std::string error_code_text(const std::error_code& ec);

// Something (of any kind, a dangling link included) is at the path.
bool entry_exists(const fs::path& path);

// `path` is `root` or lies below it, comparing whole components of the two paths as given.
bool path_within(const fs::path& path, const fs::path& root);

// Both sides resolved through links first; false when either cannot be resolved.
bool resolves_within(const fs::path& path, const fs::path& root);

// Outside input that becomes a path must not carry a NUL (the system call would cut it short).
Status reject_nul(std::string_view value, std::string_view what);

}  // namespace lanterna
