#include "maintenance/app_info.h"

#include "core/text.h"
#include "paths/paths.h"
#include "platform/app_dirs.h"

namespace lanterna {
namespace {

constexpr const char* kMountedImageReason =
    "Lanterna is running from a mounted disk image. Install it to Applications to enable updates.";

Json build_text(const char* value) {
    if (!value || !*value) return nullptr;
    return value;
}

bool runs_from_mounted_image(const std::string& path) {
    return path.find("/Volumes/") != std::string::npos || path.find("AppTranslocation") != std::string::npos;
}

}  // namespace

Json app_build_info() {
#ifdef LANTERNA_GIT_SHA
    const char* git_sha = LANTERNA_GIT_SHA;
#else
    const char* git_sha = nullptr;
#endif
#ifdef LANTERNA_BUILD_EPOCH
    const char* build_epoch = LANTERNA_BUILD_EPOCH;
#else
    const char* build_epoch = nullptr;
#endif
    Json out = Json::object();
    out["version"] = kAppVersion;
    out["gitSha"] = build_text(git_sha);
    out["buildEpoch"] = build_text(build_epoch);
    out["quillionDevMode"] = dev_mode();
    return out;
}

Json updater_environment_for(const std::optional<std::filesystem::path>& executable) {
    Json out = Json::object();
    if (!executable) {
        out["supported"] = true;
        out["reason"] = nullptr;
        out["executablePath"] = nullptr;
        out["appBundlePath"] = nullptr;
        return out;
    }
    // The bundle is three levels above the executable file (Bundle.app/Contents/MacOS/exe).
    std::optional<std::filesystem::path> bundle;
    auto level1 = executable->parent_path();
    auto level2 = level1.empty() ? level1 : level1.parent_path();
    auto level3 = level2.empty() ? level2 : level2.parent_path();
    if (!level1.empty() && !level2.empty() && !level3.empty() && level1 != level2 && level2 != level3) bundle = level3;

    std::string exe_text = to_valid_utf8(executable->string());
    std::string bundle_text = bundle ? to_valid_utf8(bundle->string()) : std::string();
    bool mounted = runs_from_mounted_image(exe_text) || (bundle && runs_from_mounted_image(bundle_text));
    out["supported"] = !mounted;
    out["reason"] = mounted ? Json(kMountedImageReason) : Json(nullptr);
    out["executablePath"] = exe_text;
    out["appBundlePath"] = bundle ? Json(bundle_text) : Json(nullptr);
    return out;
}

Json updater_environment() { return updater_environment_for(platform::executable_path()); }

}  // namespace lanterna
