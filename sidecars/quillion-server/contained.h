#pragma once
// Files named by a caller (skill names, inbox paths, artifact ids, bundle ids, import entries) stay inside their
// folder: the name is checked as text, and the file is opened one component at a time from the folder without
// following a symbolic link, so a link or a rename cannot lead the open outside at the moment it happens.
// Symbolic links below the root are refused wherever they are, even one that points back inside: the simplest rule
// that cannot be talked around. The root itself is trusted and may be reached through links.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lanterna::server_program {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxNameBytes = 255;

// A relative path made of plain components joined by "/": refuses empty text, absolute paths, "." and "..",
// NUL, backslashes, control characters, text that is not UTF-8, empty components, components over 255 bytes and
// paths over 4096 bytes. The error is a sentence for a 400 answer.
Result<std::string> clean_relative_path(std::string_view text);
// One component (a name where a single path segment is expected): as above, and a "/" is refused too.
Result<std::string> clean_file_name(std::string_view text);

// Why a contained operation failed, for the status of the answer.
enum class PathFault {
    invalid,    // the name is refused, or a symbolic link or something other than a file or folder is in the way: 400
    missing,    // nothing there: 404
    exists,     // no free name left: 409
    too_large,  // 413
    io,         // the system refused: 500
};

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
Result<OwnedFd> open_contained_file(const fs::path& root, std::string_view relative, PathFault& fault);

// Reads a whole file inside `root` (at most `limit` bytes; larger is an error).
Result<std::string> read_contained_file(const fs::path& root, std::string_view relative, std::size_t limit);
Result<std::string> read_contained_file(const fs::path& root, std::string_view relative, std::size_t limit,
                                        PathFault& fault);

// Writes `root`/`relative` atomically (temporary file, fsync and rename in the same folder), creating missing
// folders inside `root` (never through a symbolic link). `root` itself is created when missing. A symbolic link or a
// folder in the file's place is refused.
Status write_contained_file(const fs::path& root, std::string_view relative, std::string_view content,
                            fs::perms mode = fs::perms(0644));
Status write_contained_file(const fs::path& root, std::string_view relative, std::string_view content, fs::perms mode,
                            PathFault& fault);

// As `write_contained_file`, but never replaces anything: when the name is taken, "name (1).ext", "name (2).ext"
// ... up to 999 are tried. Answers the relative path written.
Result<std::string> write_new_contained_file(const fs::path& root, std::string_view relative, std::string_view content,
                                             fs::perms mode, PathFault& fault);

struct ContainedEntry {
    std::string path;  // relative to the listed folder, "/" between components
    std::uint64_t bytes = 0;
    std::int64_t modified_ms = 0;  // milliseconds since the epoch
};

struct ListLimits {
    std::size_t max_entries = 10000;
    std::size_t max_depth = 32;
};

// Every regular file below `root`/`relative` (relative "" is the root), in no particular order. Symbolic links are
// neither followed nor listed, nor are other special files, names that are not clean, folders deeper than
// `max_depth` and entries beyond `max_entries`. A missing folder lists as empty.
Result<std::vector<ContainedEntry>> list_contained_files(const fs::path& root, std::string_view relative,
                                                         ListLimits limits, PathFault& fault);

}  // namespace lanterna::server_program
