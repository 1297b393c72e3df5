/*
 * Builds the JSON that reports the build and self-update status. It gives the version, plus the
 * build revision and time when the build defined them. It also says whether self-update can run
 * from the executable's location, with a reason when it cannot. The reasons are checked in a fixed
 * order, so an executable inside a mounted image is reported that way even when it also sits under
 * /usr/.
 */
#include "maintenance/app_info.h"

#include <unistd.h>

#include "core/text.h"
#include "paths/paths.h"
#include "platform/app_dirs.h"
#include "updater/install_tree.h"

namespace lanterna {
namespace {

constexpr const char* kMountedImageReason =
    "Lanterna is running from a mounted disk image. Install it to Applications to enable updates.";

// A missing or empty build value becomes JSON null, never an empty string.
Json build_text(const char* value) {
    if (!value || !*value) return nullptr;
    return value;
}

constexpr const char* kPackageManagerReason =
    "Lanterna was installed by the system package manager. Updates come through it (apt), not from Lanterna.";
constexpr const char* kNotPerUserReason =
    "This copy of Lanterna does not run from a per-user install (~/.local/lib/lanterna), so it cannot update itself.";

// Matches either marker anywhere in the path, not only as a prefix.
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
    // An unknown executable is reported as supported, with every other field null.
    if (!executable) {
        out["supported"] = true;
        out["reason"] = nullptr;
        out["executablePath"] = nullptr;
        out["appBundlePath"] = nullptr;
        return out;
    }
    // The bundle is three levels above the executable file (Bundle.app/Contents/MacOS/exe).
    std::optional<std::filesystem::path> bundle;
    // Each parent_path step stops at an empty path, and the inequality checks stop at the root,
    // whose parent is itself. So /a/B.app/Contents/MacOS/b yields /a/B.app, while /b yields no
    // bundle.
    auto level1 = executable->parent_path();
    auto level2 = level1.empty() ? level1 : level1.parent_path();
    auto level3 = level2.empty() ? level2 : level2.parent_path();
    if (!level1.empty() && !level2.empty() && !level3.empty() && level1 != level2 && level2 != level3) bundle = level3;

    std::string exe_text = to_valid_utf8(executable->string());
    std::string bundle_text = bundle ? to_valid_utf8(bundle->string()) : std::string();
    bool mounted = runs_from_mounted_image(exe_text) || (bundle && runs_from_mounted_image(bundle_text));
    std::optional<std::string> reason;
    if (mounted) {
        reason = kMountedImageReason;
    } else if (exe_text.rfind("/usr/", 0) == 0) {
        reason = kPackageManagerReason;
    } else if (auto root = updater::install_root_of(*executable); !root) {
        reason = kNotPerUserReason;
    } else if (::access(root->c_str(), W_OK) != 0) {
        reason = "Lanterna cannot write to " + to_valid_utf8(root->string()) +
                 ", so it cannot install updates there. Reinstall it for your own user.";
    }
    // supported is true exactly when no reason was found.
    out["supported"] = !reason;
    out["reason"] = reason ? Json(*reason) : Json(nullptr);
    out["executablePath"] = exe_text;
    out["appBundlePath"] = bundle ? Json(bundle_text) : Json(nullptr);
    return out;
}

Json updater_environment() { return updater_environment_for(platform::executable_path()); }

}  // namespace lanterna
