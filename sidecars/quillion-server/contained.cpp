#include "quillion-server/contained.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/files.h"

namespace lanterna::server_program {

// First version: checks the text only; the component-wise open comes next.
Result<std::string> clean_relative_path(std::string_view text) {
    if (text.empty()) return make_error("the path is empty");
    if (text.front() == '/') return make_error("the path must be relative");
    if (text.find('\0') != std::string_view::npos) return make_error("the path contains a NUL character");
    if (text.find('\\') != std::string_view::npos) return make_error("the path contains a backslash");
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto slash = text.find('/', start);
        auto part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return make_error("the path has an empty, . or .. part");
        if (!out.empty()) out += '/';
        out += part;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<OwnedFd> open_contained_file(const fs::path& root, std::string_view relative) {
    TRY(std::string clean, clean_relative_path(relative));
    int fd = ::open((root / clean).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return make_error(errno_text(errno));
    return OwnedFd(fd);
}

Result<std::string> read_contained_file(const fs::path& root, std::string_view relative, std::size_t limit) {
    TRY(std::string clean, clean_relative_path(relative));
    TRY(std::string bytes, read_file(root / clean));
    if (bytes.size() > limit) return make_error("the file is too large");
    return bytes;
}

Status write_contained_file(const fs::path& root, std::string_view relative, std::string_view content, fs::perms mode) {
    TRY(std::string clean, clean_relative_path(relative));
    auto path = root / clean;
    TRY_STATUS(create_dirs(path.parent_path()));
    return write_file_atomic(path, content, mode);
}

}  // namespace lanterna::server_program
