#pragma once
// Files named by a caller (skill names, inbox paths, artifact ids, bundle ids, import entries) stay inside their
// folder: the name is checked as text, and the file is opened one component at a time from the folder without
// following a symbolic link, so a link or a rename cannot lead the open outside at the moment it happens.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lanterna::server_program {

namespace fs = std::filesystem;

// A relative path made of plain components joined by "/": refuses empty text, absolute paths, "." and "..",
// NUL, backslashes, empty components and over-long names. The error is a sentence for a 400 answer.
Result<std::string> clean_relative_path(std::string_view text);

// An open file descriptor that closes itself.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Opens `root`/`relative` for reading; `relative` is cleaned first. Refused: anything `clean_relative_path`
// refuses, a symbolic link at any component, something that is not a regular file.
Result<OwnedFd> open_contained_file(const fs::path& root, std::string_view relative);

// Reads a whole file inside `root` (at most `limit` bytes; larger is an error).
Result<std::string> read_contained_file(const fs::path& root, std::string_view relative, std::size_t limit);

// Writes `root`/`relative` atomically (temporary file and rename in the same folder), creating missing folders
// inside `root` (never through a symbolic link). `root` itself is created when missing.
Status write_contained_file(const fs::path& root, std::string_view relative, std::string_view content,
                            fs::perms mode = fs::perms(0644));

}  // namespace lanterna::server_program
