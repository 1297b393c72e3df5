#pragma once
// The interface's files, compiled into the executable and looked up by path.
#include <span>
#include <string_view>

namespace lanterna {

struct Asset {
    std::string_view path;  // relative, e.g. "index.html", "assets/index-abc.js"
    std::string_view content_type;
    std::string_view bytes;
};

// Every embedded file (generated at build time).
std::span<const Asset> embedded_assets();

// The file that answers a request path: the exact file, else a build asset asked for under a deeper route
// (relative URLs resolved against "/settings/general" and the like), else index.html for the page's routes.
// None for a path that names a missing file (has an extension) or leaves the root.
const Asset* resolve_asset(std::span<const Asset> assets, std::string_view request_path);
const Asset* resolve_asset(std::string_view request_path);

}  // namespace lanterna
