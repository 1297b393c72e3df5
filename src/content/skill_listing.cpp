// Listing skills: runs over every root on each call, so it reads each "SKILL.md" with plain system calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "content/content_files.h"
#include "content/skill_commands.h"
#include "content/skill_roots.h"
#include "content/skill_text.h"
#include "core/files.h"

namespace lanterna {
namespace {

enum class SkillFileState { Missing, Unreadable, Read };

// Opens name/SKILL.md below the listed root (relative to its descriptor, so the kernel does not walk the root's
// path again for every skill); only a regular file (links followed) makes the entry a skill.
SkillFileState read_skill_md(int root_fd, const std::string& relative, std::string& text) {
    // Non-blocking, so a FIFO named SKILL.md cannot stall the listing; regular files read the same either way.
    int fd = ::openat(root_fd, relative.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        struct stat st {};
        return ::fstatat(root_fd, relative.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) ? SkillFileState::Unreadable
                                                                                        : SkillFileState::Missing;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return SkillFileState::Missing;
    }
    // One byte more than the size: a short read then means the end without a second call.
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    bool ok = true;
    for (;;) {
        auto n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
        if (n == 0 || done < text.size()) break;
        text.resize(text.size() * 2);  // the file grew while being read
    }
    ::close(fd);
    text.resize(done);
    return ok ? SkillFileState::Read : SkillFileState::Unreadable;
}

}  // namespace

Json skill_record_json(const SkillRecord& record) {
    Json out = Json::object();
    out["name"] = record.name;
    out["path"] = record.path;
    out["description"] = json_opt(record.description);
    out["trigger"] = json_opt(record.trigger);
    return out;
}

Json skill_file_json(const SkillFile& file) {
    Json out = Json::object();
    out["path"] = file.path;
    out["content"] = file.content;
    return out;
}

Result<std::vector<SkillRecord>> list_local_skills(const std::string& project_dir) {
    TRY(auto roots, skill_roots(project_dir));
    std::vector<SkillRecord> records;
    std::unordered_set<std::string> seen;
    std::string text;
    for (const auto& root : roots) {
        DIR* dir = ::opendir(root.c_str());
        if (!dir) return make_error(fmt::format("Failed to read {}: {}", root.string(), errno_text(errno)));
        std::string prefix = root.string() + "/";
        for (;;) {
            errno = 0;
            dirent* entry = ::readdir(dir);
            if (!entry) {
                int err = errno;
                ::closedir(dir);
                if (err != 0) return make_error(errno_text(err));
                break;
            }
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
            if (!is_valid_utf8(name) || seen.count(std::string(name))) continue;
            auto state = read_skill_md(::dirfd(dir), std::string(name) + "/SKILL.md", text);
            if (state == SkillFileState::Missing) continue;
            SkillRecord record{std::string(name), prefix + std::string(name), std::nullopt, std::nullopt};
            if (state == SkillFileState::Read && is_valid_utf8(text)) {
                record.description = skill_description(text);
                record.trigger = skill_trigger(text);
            }
            seen.insert(record.name);
            records.push_back(std::move(record));
        }
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const SkillRecord& a, const SkillRecord& b) { return a.name < b.name; });
    return records;
}

}  // namespace lanterna
