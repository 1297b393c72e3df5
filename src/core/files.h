#pragma once
// File helpers over std::filesystem with errors as values (the OS's words).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace lanterna {

namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& path);
// Writes in place (truncate + write), creating missing parent folders.
Status write_file(const fs::path& path, std::string_view bytes);
// Writes through a temporary file in the same folder and a rename, so readers never see half a file.
// `mode` applies to the new file (e.g. 0600 for files holding secrets).
Status write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms mode = fs::perms(0644));
Status create_dirs(const fs::path& path);
// Writes every byte to `fd`, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes);
// Like create_dirs, but every folder it makes, and `path` itself, is owner-only (0700).
Status create_private_dirs(const fs::path& path);
// Appends to an owner-only (0600) file; missing folders are made owner-only, existing ones left as they are. An
// older, wider file is narrowed.
Status append_private_file(const fs::path& path, std::string_view bytes);

bool is_dir(const fs::path& path);
bool is_file(const fs::path& path);
bool path_exists(const fs::path& path);

// Error text of the last errno / an error_code in plain words.
std::string errno_text(int err);

}  // namespace lanterna
