#pragma once
// Which names a configuration archive may carry: secret files, unsafe entry paths, and what an entry becomes.
#include <string>
#include <string_view>

namespace lanterna {

// True for ".env", ".env.*", "credentials.{json,yaml,yml}" and "*.key/.pem/.p12/.pfx" (last component, any case).
bool is_secret_file_name(std::string_view path);

// The last path component ("/" separated, "." and empty components ignored); empty when there is none.
std::string_view last_path_component(std::string_view path);

// A root, a ".." component or a NUL byte anywhere makes an entry name unsafe to join to the target folder.
bool is_unsafe_entry_name(std::string_view name);

enum class ImportEntryKind {
    Manifest,   // "manifest.json": never unpacked, never checked
    Unsafe,     // fails the whole import
    Skipped,    // outside the configuration files
    Secret,     // a secret file name: left out
    Directory,  // ends with "/"
    File,
};

ImportEntryKind classify_import_entry(std::string_view name);

}  // namespace lanterna
