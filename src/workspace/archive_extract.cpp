#include "workspace/archive_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/files.h"

namespace lanterna {
namespace {

// Keeps descriptor use bounded when an archive holds very many folders.
constexpr std::size_t kMaxCachedFolders = 256;

bool is_symlink_at(int dir_fd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::string join_components(const std::vector<std::string>& components, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += components[i];
    }
    return out;
}

std::string display_path(const std::filesystem::path& folder, std::string_view relative) {
    return (folder / std::string(relative)).string();
}

// The entry name without trailing "/" and without its last component.
std::string parent_of(std::string_view relative) {
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    auto slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {};
    return std::string(relative.substr(0, slash));
}

}  // namespace

std::vector<std::string> entry_components(std::string_view relative) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        auto part = relative.substr(start, end - start);
        if (!part.empty() && part != ".") out.emplace_back(part);
        start = end + 1;
    }
    return out;
}

ExtractTarget::~ExtractTarget() {
    forget_folders();
    if (root_fd_ >= 0) ::close(root_fd_);
}

ExtractTarget::ExtractTarget(ExtractTarget&& other) noexcept
    : folder_(std::move(other.folder_)), root_fd_(other.root_fd_), folders_(std::move(other.folders_)) {
    other.root_fd_ = -1;
    other.folders_.clear();
}

void ExtractTarget::forget_folders() {
    for (auto& [name, fd] : folders_) ::close(fd);
    folders_.clear();
}

Result<ExtractTarget> ExtractTarget::open(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return make_error(errno_text(errno));
    return ExtractTarget(folder, fd);
}

Result<int> ExtractTarget::enter(const std::vector<std::string>& components, std::string& failure) {
    int fd = root_fd_;
    std::size_t depth = 0;
    // Start from the deepest folder already open.
    for (std::size_t n = components.size(); n > 0; --n) {
        auto found = folders_.find(join_components(components, n));
        if (found != folders_.end()) {
            fd = found->second;
            depth = n;
            break;
        }
    }
    if (folders_.size() > kMaxCachedFolders) {
        forget_folders();
        fd = root_fd_;
        depth = 0;
    }
    for (; depth < components.size(); ++depth) {
        const std::string& name = components[depth];
        if (::mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
            failure = errno_text(errno);
            return make_error(failure);
        }
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int err = errno;
            if (is_symlink_at(fd, name))
                failure = display_path(folder_, join_components(components, depth + 1)) + " is a symbolic link";
            else
                failure = errno_text(err);
            return make_error(failure);
        }
        folders_.emplace(join_components(components, depth + 1), next);
        fd = next;
    }
    return fd;
}

Status ExtractTarget::create_folder(std::string_view relative) {
    std::string failure;
    auto fd = enter(entry_components(relative), failure);
    if (!fd.ok()) return make_error("Failed to create " + display_path(folder_, relative) + ": " + failure);
    return ok_status();
}

Status ExtractTarget::write_file(std::string_view relative, std::string_view bytes) {
    auto components = entry_components(relative);
    std::string shown = display_path(folder_, relative);
    if (components.empty()) return make_error("Failed to write " + shown + ": " + errno_text(EISDIR));
    std::string leaf = components.back();
    components.pop_back();
    std::string failure;
    auto dir = enter(components, failure);
    if (!dir.ok()) {
        std::string parent = parent_of(relative);
        return make_error("Failed to create " + (parent.empty() ? folder_.string() : display_path(folder_, parent)) +
                          ": " + failure);
    }
    // O_NONBLOCK keeps a FIFO planted here from blocking the import; regular files ignore it.
    int fd = ::openat(*dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        int err = errno;
        if (is_symlink_at(*dir, leaf))
            return make_error("Failed to write " + shown + ": " + shown + " is a symbolic link");
        return make_error("Failed to write " + shown + ": " + errno_text(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return make_error("Failed to write " + shown + ": not a regular file");
    }
    auto status = write_all(fd, bytes);
    if (::close(fd) != 0 && status.ok()) status = make_error(errno_text(errno));
    if (!status.ok()) return make_error("Failed to write " + shown + ": " + status.error());
    return ok_status();
}

}  // namespace lanterna
