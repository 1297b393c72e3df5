#include "platform/app_dirs.h"

#include <unistd.h>

#include "core/env.h"
#include "core/files.h"
#include "core/text.h"

namespace lanterna::platform {
namespace {

// XDG base directory: the variable when it holds an absolute path, else HOME joined with the fallback.
Result<fs::path> xdg_base(const char* variable, const char* home_fallback) {
    if (auto v = env_var(variable); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
    auto home = env_var("HOME");
    if (!home || home->empty()) return make_error("could not determine the home directory");
    return fs::path(*home) / home_fallback;
}

Result<fs::path> in_base(const char* variable, const char* home_fallback) {
    TRY(auto base, xdg_base(variable, home_fallback));
    return base / kBundleIdentifier;
}

}  // namespace

Result<fs::path> app_data_dir() { return in_base("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> app_config_dir() { return in_base("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> app_local_data_dir() { return in_base("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> app_cache_dir() { return in_base("XDG_CACHE_HOME", ".cache"); }

std::optional<fs::path> executable_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<fs::path> resource_dir() {
    // An installed layout keeps resources in ../share/lanterna next to bin/; a build tree has none.
    auto exe = executable_path();
    if (!exe) return std::nullopt;
    auto candidate = exe->parent_path().parent_path() / "share" / "lanterna";
    if (is_dir(candidate)) return candidate;
    return std::nullopt;
}

}  // namespace lanterna::platform
