// Resolving through an O_PATH descriptor asks the kernel once for the whole walk instead of one
// readlink per component (the state file re-canonicalises every workspace on each load).
#include <fcntl.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>

#include <string>
#include <string_view>

#include "platform/real_path.h"

namespace lanterna::platform {

namespace fs = std::filesystem;

static std::optional<fs::path> libc_real_path(const fs::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    fs::path out(resolved);
    ::free(resolved);
    return out;
}

std::optional<fs::path> real_path(const fs::path& path) {
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    auto n = ::readlink(link.c_str(), buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer)) return libc_real_path(path);
    std::string_view resolved(buffer, static_cast<std::size_t>(n));
    // Outside our root, removed meanwhile, or /proc missing: let libc decide.
    if (resolved.front() != '/' || resolved.ends_with(" (deleted)")) return libc_real_path(path);
    return fs::path(std::string(resolved));
}

}  // namespace lanterna::platform
