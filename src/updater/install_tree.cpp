/*
 * Installs an update as a version folder beside a "current" symbolic link. unpack_archive extracts
 * a tar into a fresh staging folder, refusing entries or links that leave it, and requires an
 * executable top-level lanterna file. install_version then renames the folder into place, switches
 * "current" and "previous" by renaming new links over the old ones, and removes other version
 * folders and staging. step reports each stage to an optional hook.
 */
#include "updater/install_tree.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "core/crypto.h"
#include "updater/release.h"

namespace lanterna::updater {
namespace {

// Called with "unpacked", "placed" and "switched" in that order during install_version.
StepHook g_step_hook = nullptr;

void step(const char* name) {
    if (g_step_hook) g_step_hook(name);
}

// Inside `base` after lexical normalisation, without "..".
std::optional<fs::path> inside(const fs::path& base, const std::string& relative) {
    // For example, "bin/../lib/x" normalises to "lib/x" and passes, while "../x", an absolute path
    // or an empty name returns none.
    fs::path rel = fs::path(relative).lexically_normal();
    if (rel.empty() || rel.is_absolute()) return std::nullopt;
    for (const auto& part : rel)
        if (part == "..") return std::nullopt;
    return base / rel;
}

// Makes a rename inside `dir` durable; best effort, a folder that cannot be opened is left as it is.
void fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

Status replace_link(const fs::path& root, const std::string& name, const std::string& target) {
    // The new link is built under a random hidden name and renamed over the old one, so the name
    // always resolves to a whole link. On failure the temporary link is removed.
    fs::path tmp = root / ("." + name + "." + random_hex(8));
    std::error_code ec;
    fs::create_directory_symlink(target, tmp, ec);
    if (ec) return make_error("Failed to create the " + name + " link: " + ec.message());
    fs::rename(tmp, root / name, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return make_error("Failed to switch the " + name + " link: " + ec.message());
    }
    // Syncs the folder so the switched link survives a crash.
    fsync_dir(root);
    return ok_status();
}

std::optional<std::string> link_target(const fs::path& link) {
    std::error_code ec;
    if (!fs::is_symlink(link, ec)) return std::nullopt;
    auto target = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    // Only the last component is returned, which is the version name the links are created with.
    return target.filename().string();
}

}  // namespace

void set_step_hook(StepHook hook) { g_step_hook = hook; }

// Expects root/VERSION/executable with root/current a symbolic link. For example, R/1.2.0/lanterna
// gives R when 1.2.0 is a safe name that parses as a version.
std::optional<fs::path> install_root_of(const fs::path& executable) {
    fs::path folder = executable.parent_path();
    fs::path root = folder.parent_path();
    if (folder.empty() || root.empty() || folder == root) return std::nullopt;
    if (!is_safe_version_name(folder.filename().string()) || !parse_version(folder.filename().string()))
        return std::nullopt;
    std::error_code ec;
    if (!fs::is_symlink(root / "current", ec)) return std::nullopt;
    return root;
}

std::optional<std::string> current_version(const fs::path& root) { return link_target(root / "current"); }

Status unpack_archive(const fs::path& archive, const fs::path& dest) {
    std::unique_ptr<struct archive, decltype(&archive_read_free)> in(archive_read_new(), &archive_read_free);
    // Accepts any compression filter libarchive supports, but only the tar format.
    archive_read_support_filter_all(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_filename(in.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK)
        return make_error(std::string("Failed to open the update archive: ") + archive_error_string(in.get()));
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    // create_directory returns false for an existing folder, so a leftover destination is refused
    // rather than merged into.
    if (!fs::create_directory(dest, ec) || ec)
        return make_error("Failed to create " + dest.string() + ": " + (ec ? ec.message() : "it exists"));

    std::optional<std::string> top;
    bool has_program = false;
    archive_entry* entry = nullptr;
    std::vector<char> buffer(1 << 16);
    while (true) {
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return make_error(std::string("Failed to read the update archive: ") + archive_error_string(in.get()));
        std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        while (name.rfind("./", 0) == 0) name.erase(0, 2);
        if (name.empty()) continue;
        auto slash = name.find('/');
        std::string head = name.substr(0, slash);
        if (!top) top = head;
        if (head != *top) return make_error("The update archive has more than one top folder");
        std::string rest = slash == std::string::npos ? "" : name.substr(slash + 1);
        while (!rest.empty() && rest.back() == '/') rest.pop_back();
        // The top folder's own entry creates nothing, because its contents land directly in dest.
        if (rest.empty()) continue;
        auto target = inside(dest, rest);
        if (!target) return make_error("The update archive has an entry outside its folder: " + name);
        auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            fs::create_directories(*target, ec);
            if (ec) return make_error("Failed to create " + target->string() + ": " + ec.message());
        } else if (type == AE_IFLNK) {
            std::string link = archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
            // A link resolves from its own folder. bin/sh pointing to "../lib/sh" becomes "lib/sh"
            // and passes, while "../../x" leaves dest and is refused.
            fs::path rel = (target->parent_path() / link).lexically_normal().lexically_relative(dest);
            if (link.empty() || fs::path(link).is_absolute() || rel.empty() || *rel.begin() == "..")
                return make_error("The update archive has a link leaving its folder: " + name);
            fs::create_directories(target->parent_path(), ec);
            fs::create_symlink(link, *target, ec);
            if (ec) return make_error("Failed to create " + target->string() + ": " + ec.message());
        } else if (type == AE_IFREG) {
            fs::create_directories(target->parent_path(), ec);
            // Only the execute bits matter: any x bit gives 0755, else 0644. O_EXCL makes a
            // duplicate entry, or a link already at that path, fail instead of being written.
            auto mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
            int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd < 0) return make_error("Failed to create " + target->string());
            bool good = true;
            while (true) {
                la_ssize_t n = archive_read_data(in.get(), buffer.data(), buffer.size());
                if (n == 0) break;
                if (n < 0) {
                    good = false;
                    break;
                }
                if (::write(fd, buffer.data(), std::size_t(n)) != n) {
                    good = false;
                    break;
                }
            }
            // fsync runs even after a read or write error, and any failure fails the whole unpack.
            good = ::fsync(fd) == 0 && good;
            ::close(fd);
            if (!good) return make_error("Failed to unpack " + name + ": " + archive_error_string(in.get()));
            // Only the top-level "lanterna" file counts, and only if it got the owner's execute
            // bit.
            if (rest == "lanterna") has_program = (mode & 0100) != 0;
        } else {
            return make_error("The update archive has an entry that is neither a file, a folder nor a link: " + name);
        }
    }
    // An empty archive also ends here, since it has no program.
    if (!has_program) return make_error("The update archive holds no lanterna program");
    return ok_status();
}

Result<fs::path> install_version(const InstallPlan& plan) {
    if (!is_safe_version_name(plan.version)) return make_error("Refusing the version name " + plan.version);
    auto current = current_version(plan.root);
    // Refused because the folder of this version is removed below, which must never be the folder
    // current points to.
    if (current && *current == plan.version) return make_error("Version " + plan.version + " is already installed");
    std::error_code ec;
    fs::path staging = plan.root / ".staging";
    fs::create_directories(staging, ec);
    // The random suffix keeps separate unpack attempts apart; a failed one removes its partial
    // folder.
    fs::path unpacked = staging / (plan.version + ".unpack-" + random_hex(8));
    if (auto st = unpack_archive(plan.archive, unpacked); !st.ok()) {
        fs::remove_all(unpacked, ec);
        return make_error(st.error());
    }
    step("unpacked");
    // A folder of this version left by an earlier, interrupted install is not in use (current points elsewhere).
    fs::path final_dir = plan.root / plan.version;
    fs::remove_all(final_dir, ec);
    fs::rename(unpacked, final_dir, ec);
    if (ec) {
        fs::remove_all(unpacked, ec);
        return make_error("Failed to place version " + plan.version + ": " + ec.message());
    }
    // Syncs the root so the placed folder is durable before the link points to it.
    fsync_dir(plan.root);
    step("placed");
    // Only this switch must succeed: once it has, the new version is current, even if the steps
    // after it fail.
    TRY_STATUS(replace_link(plan.root, "current", plan.version));
    step("switched");
    // "previous" is switched on a best-effort basis; a failure keeps the old link and the install
    // still succeeds.
    if (current) {
        (void)replace_link(plan.root, "previous", *current);
    }
    // Keep the new and the previous version; older ones and leftovers go.
    for (const auto& item : fs::directory_iterator(plan.root, ec)) {
        std::string name = item.path().filename().string();
        // The new version, the one it replaced and both links stay. For example, installing 1.3
        // over 1.2 with 1.1 and 1.0 present removes 1.1, 1.0 and .staging.
        if (name == plan.version || (current && name == *current) || name == "current" || name == "previous") continue;
        // Plain files and folders whose names do not parse as versions are left alone.
        if (name == ".staging" || (item.is_directory() && parse_version(name))) fs::remove_all(item.path(), ec);
    }
    return final_dir;
}

}  // namespace lanterna::updater
