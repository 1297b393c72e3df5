#include "workspace/archive_names.h"

#include <array>

#include "core/text.h"

namespace lanterna {
namespace {

bool is_valid_utf8(std::string_view text) { return to_valid_utf8(text) == text; }

}  // namespace

std::string_view last_path_component(std::string_view path) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    // A path ending in ".." names no file of its own.
    if (last == "..") return {};
    return last;
}

bool is_secret_file_name(std::string_view path) {
    std::string_view last = last_path_component(path);
    if (last.empty() || !is_valid_utf8(last)) return false;
    std::string name = to_lower_ascii(last);
    if (name == ".env" || starts_with(name, ".env.")) return true;
    if (name == "credentials.json" || name == "credentials.yaml" || name == "credentials.yml") return true;
    static constexpr std::array<std::string_view, 4> kSecretSuffixes = {".key", ".pem", ".p12", ".pfx"};
    for (auto suffix : kSecretSuffixes)
        if (ends_with(name, suffix)) return true;
    return false;
}

bool is_unsafe_entry_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return true;
    if (starts_with(name, "/")) return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

ImportEntryKind classify_import_entry(std::string_view name) {
    if (name == "manifest.json") return ImportEntryKind::Manifest;
    if (is_unsafe_entry_name(name)) return ImportEntryKind::Unsafe;
    if (name != "opencode.json" && !starts_with(name, ".opencode/")) return ImportEntryKind::Skipped;
    if (is_secret_file_name(name)) return ImportEntryKind::Secret;
    if (ends_with(name, "/")) return ImportEntryKind::Directory;
    return ImportEntryKind::File;
}

}  // namespace lanterna
