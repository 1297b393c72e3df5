// libFuzzer target for the archive import: any bytes, unpacked into an empty folder, must never crash and
// never create anything outside that folder.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.h"
#include "workspace/archive_unpack.h"

namespace fs = std::filesystem;

namespace {

fs::path g_place;  // holds only the target (and, outside it, the input archive's folder)
fs::path g_target;
fs::path g_archive;

std::size_t count_entries(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fs::path root = fs::temp_directory_path() / ("lanterna-fuzz-archive-" + std::to_string(::getpid()));
    g_place = root / "place";
    g_target = g_place / "target";
    g_archive = root / "input.zip";
    fs::create_directories(g_place);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::error_code ec;
    fs::remove_all(g_target, ec);
    if (!lanterna::write_file(g_archive, std::string_view(reinterpret_cast<const char*>(data), size)).ok())
        std::abort();

    auto result = lanterna::unpack_config_archive(g_archive.string(), g_target.string());
    if (!result.ok() && result.error().empty()) std::abort();

    // The only thing in the place folder may be the target itself.
    if (count_entries(g_place) != 1) std::abort();
    // Nothing below the target may be a link (we never create one), so nothing can point outside.
    for (auto it = fs::recursive_directory_iterator(g_target, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_symlink()) std::abort();
    // Only the two configuration names may appear at the top.
    for (auto it = fs::directory_iterator(g_target, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name != ".opencode" && name != "opencode.json") std::abort();
    }
    return 0;
}
