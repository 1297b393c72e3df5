/*
 * Maps a request path to an embedded file. The query, fragment and leading slashes are dropped,
 * and paths containing ".." or a backslash are refused. Lookup tries an exact match, then the
 * trailing "assets/…" part, then index.html for paths without an extension. Every lookup is a
 * linear scan.
 */
#include "shell/assets.h"

#include <string>

namespace lanterna {
namespace {

const Asset* find_exact(std::span<const Asset> assets, std::string_view path) {
    for (const auto& a : assets)
        if (a.path == path) return &a;
    return nullptr;
}

// Only the last segment is checked, so "v1.2/page" counts as extension-less and falls back to
// index.html.
bool has_extension(std::string_view path) {
    auto slash = path.rfind('/');
    auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return last.find('.') != std::string_view::npos;
}

}  // namespace

const Asset* resolve_asset(std::span<const Asset> assets, std::string_view request_path) {
    auto query = request_path.find_first_of("?#");
    std::string_view path = request_path.substr(0, query);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos) return nullptr;
    if (path.empty()) return find_exact(assets, "index.html");
    if (auto* exact = find_exact(assets, path)) return exact;
    // "settings/assets/index-abc.js" is retried as "assets/index-abc.js". rfind takes the last
    // occurrence, and the segment test keeps "myassets/x" from being cut.
    if (auto at = path.rfind("assets/"); at != std::string_view::npos && (at == 0 || path[at - 1] == '/'))
        if (auto* nested = find_exact(assets, path.substr(at))) return nested;
    if (has_extension(path)) return nullptr;
    return find_exact(assets, "index.html");
}

const Asset* resolve_asset(std::string_view request_path) { return resolve_asset(embedded_assets(), request_path); }

}  // namespace lanterna
