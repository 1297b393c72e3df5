/*
 * Reads, writes and lists files under a root folder for relative paths supplied by clients, and
 * never leaves that root through "..", an absolute path or a symbolic link. Each path is first
 * checked by clean_relative_path. open_parent then walks it from the root one component at a time
 * with openat and O_NOFOLLOW, so every step is relative to an already-open folder descriptor that
 * OwnedFd closes. Writes go to a hidden temporary file, are flushed, and are renamed into place.
 * write_new_contained_file picks a free numbered name instead of replacing. Failures carry a
 * sentence for the user and set a PathFault that callers can branch on.
 */
#include "quillion-server/contained.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"

namespace lanterna::server_program {
namespace {

// Our own temporary files; never listed, never a name a caller can take.
constexpr std::string_view kTempPrefix = ".lanterna-partial-";

// Accepts only well-formed UTF-8. Bytes 80–BF as a lead byte and F8–FF are refused. Example: C3 A9
// decodes to E9 (at least 80) and passes, while the overlong C0 80 decodes to 0, below 80, and is
// refused.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0, min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, code = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, code = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, code = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // The sequence must end inside the text: a lead byte whose continuation bytes would run
        // past the end is refused.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Refuses overlong forms (below min), values past the Unicode range, and UTF-16 surrogate
        // halves.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Records the fault category alongside the message, so callers can map it to a status without
// parsing text.
Error fail(PathFault& fault, PathFault kind, std::string message) {
    fault = kind;
    return make_error(std::move(message));
}

Error system_fail(PathFault& fault, std::string_view what, int err) {
    return fail(fault, PathFault::io, fmt::format("{}: {}", what, errno_text(err)));
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    // Rebuilds the first `count` components with "/" as the display name for error messages, for
    // example "a/b" for count 2 of [a,b,c].
    for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

// Why `name` in `dir` could not be opened as a folder or file, from what is actually there.
Error explain_open_failure(int dir, const std::string& name, const std::string& shown, int err, bool want_folder,
                           PathFault& fault) {
    // Only called after an open has failed. The entry is examined with lstat-like semantics to
    // tell a link or a non-folder apart from a plain I/O failure.
    if (err == ENOENT) return fail(fault, PathFault::missing, fmt::format("\"{}\" does not exist", shown));
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            return fail(fault, PathFault::invalid,
                        fmt::format("\"{}\" is a symbolic link, and links are not followed here", shown));
        if (want_folder && !S_ISDIR(st.st_mode))
            return fail(fault, PathFault::invalid, fmt::format("\"{}\" is not a folder", shown));
    }
    // O_NOFOLLOW on a link reports ELOOP, which covers a link that vanished before the fstatat
    // above.
    if (err == ELOOP)
        return fail(fault, PathFault::invalid,
                    fmt::format("\"{}\" is a symbolic link, and links are not followed here", shown));
    if (err == ENOTDIR) return fail(fault, PathFault::invalid, fmt::format("\"{}\" is not a folder", shown));
    return system_fail(fault, fmt::format("cannot open \"{}\"", shown), err);
}

Result<OwnedFd> open_root(const fs::path& root, bool create, PathFault& fault) {
    // Only the components below root are opened without following links; the root path itself is
    // resolved normally.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Only a missing root is created, and only when writing. Listing and reading a missing root
    // report `missing` instead.
    if (fd < 0 && errno == ENOENT && create) {
        auto made = create_dirs(root);
        if (!made) return fail(fault, PathFault::io, fmt::format("cannot create the folder: {}", made.error()));
        fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return fail(fault, PathFault::missing, "the folder does not exist");
        return system_fail(fault, "cannot open the folder", err);
    }
    return OwnedFd(fd);
}

// Opens the folder `name` inside `dir` without following a link; creates it first when asked.
Result<OwnedFd> open_folder_at(int dir, const std::string& name, const std::string& shown, bool create,
                               PathFault& fault) {
    // An existing entry (EEXIST) is fine here; the openat below then makes sure it really is a
    // folder and not a link.
    if (create && ::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST)
        return system_fail(fault, fmt::format("cannot create the folder \"{}\"", shown), errno);
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return explain_open_failure(dir, name, shown, errno, true, fault);
    return OwnedFd(fd);
}

// The folder holding the last component of `parts`, opened component by component from `root`.
Result<OwnedFd> open_parent(const fs::path& root, const std::vector<std::string>& parts, bool create,
                            PathFault& fault) {
    TRY(OwnedFd dir, open_root(root, create, fault));
    // Stops before the last component: that component is the file, or the "" placeholder added by
    // list_contained_files.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        TRY(OwnedFd next, open_folder_at(dir.get(), parts[i], joined(parts, i + 1), create, fault));
        // Move-assignment closes the previous folder descriptor, so at most two are open during
        // the walk.
        dir = std::move(next);
    }
    return dir;
}

// A file in `dir` under a fresh temporary name with `content`, flushed to disk. Answers its name.
Result<std::string> write_temp(int dir, std::string_view content, fs::perms mode, PathFault& fault) {
    // The reserved prefix keeps these files out of listings and out of the names callers may
    // choose.
    std::string temp = std::string(kTempPrefix) + random_hex(8);
    int fd =
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return system_fail(fault, "cannot create the file", errno);
    OwnedFd file(fd);
    // The process mask must not widen or narrow what the caller asked for.
    ::fchmod(fd, static_cast<mode_t>(mode));
    Status status = write_all(fd, content);
    if (!status.ok()) status = fail(fault, PathFault::io, "cannot write the file: " + status.error());
    if (status.ok() && ::fsync(fd) != 0) status = system_fail(fault, "cannot flush the file", errno);
    // Closed explicitly through release() so that a close error is reported. On the early-failure
    // paths, OwnedFd closes the file instead.
    if (status.ok() && ::close(file.release()) != 0) status = system_fail(fault, "cannot close the file", errno);
    // A failed temporary file is removed, so failures leave nothing behind in the folder.
    if (!status.ok()) {
        ::unlinkat(dir, temp.c_str(), 0);
        return std::move(status).take_error();
    }
    return temp;
}

// What may stand where a file is written: nothing, or a regular file (replaced).
Status check_leaf_for_write(int dir, const std::string& leaf, const std::string& shown, PathFault& fault) {
    struct stat st {};
    // A missing leaf is the ordinary case of a new file.
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return ok_status();
        return system_fail(fault, fmt::format("cannot look at \"{}\"", shown), errno);
    }
    if (S_ISLNK(st.st_mode))
        return fail(fault, PathFault::invalid,
                    fmt::format("\"{}\" is a symbolic link, and links are not followed here", shown));
    if (S_ISDIR(st.st_mode)) return fail(fault, PathFault::invalid, fmt::format("\"{}\" is a folder", shown));
    if (!S_ISREG(st.st_mode)) return fail(fault, PathFault::invalid, fmt::format("\"{}\" is not a file", shown));
    return ok_status();
}

// "name (n).ext" ("name (n)" without an extension or for a name that starts with its only dot).
std::string numbered(const std::string& leaf, int n) {
    auto dot = leaf.rfind('.');
    // Examples: "notes.txt" with 2 gives "notes (2).txt"; ".env" with 1 gives ".env (1)";
    // "archive." with 1 gives "archive. (1)".
    if (dot == std::string::npos || dot == 0 || dot + 1 == leaf.size()) return fmt::format("{} ({})", leaf, n);
    return fmt::format("{} ({}){}", leaf.substr(0, dot), n, leaf.substr(dot));
}

// Moves `temp` to `name` unless `name` exists; false when it does.
Result<bool> move_if_free(int dir, const std::string& temp, const std::string& name, PathFault& fault) {
    // RENAME_NOREPLACE makes the existence check and the move one atomic step, so a name taken at
    // the same moment is not overwritten.
    if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EEXIST) return false;
    // Only the errors that mean the flag is unsupported fall through to the link method; any other
    // error is a real failure.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
        return system_fail(fault, "cannot move the file into place", err);
    // File systems without the no-replace rename: a hard link refuses an existing name just as well.
    if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) != 0) {
        if (errno == EEXIST) return false;
        return system_fail(fault, "cannot move the file into place", errno);
    }
    ::unlinkat(dir, temp.c_str(), 0);
    return true;
}

bool listable_name(const char* name) {
    std::string_view text(name);
    // Temporary files in progress, and names a caller could not have written, such as ones with
    // control characters or invalid UTF-8, are hidden.
    if (text.starts_with(kTempPrefix)) return false;
    return clean_file_name(text).ok();
}

void list_folder(int dir, const std::string& prefix, std::size_t depth, const ListLimits& limits,
                 std::vector<ContainedEntry>& out) {
    // fdopendir takes over the descriptor it is given and closedir closes it. Duplicating keeps
    // the caller's descriptor open.
    int copy = ::dup(dir);
    if (copy < 0) return;
    DIR* stream = ::fdopendir(copy);
    if (!stream) {
        ::close(copy);
        return;
    }
    // `out` is shared by the whole recursion, so max_entries caps the total across all folders,
    // not each folder.
    while (out.size() < limits.max_entries) {
        errno = 0;
        dirent* entry = ::readdir(stream);
        if (!entry) break;
        if (!listable_name(entry->d_name)) continue;
        struct stat st {};
        // Entries that vanish or cannot be examined are skipped silently, and so are folders that
        // cannot be opened below.
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string path = prefix.empty() ? std::string(entry->d_name) : prefix + "/" + entry->d_name;
        if (S_ISREG(st.st_mode)) {
            // Modification time in milliseconds: for example, 2 s and 345678901 ns give 2345.
            auto ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
            out.push_back({std::move(path), static_cast<std::uint64_t>(st.st_size), ms});
        } else if (S_ISDIR(st.st_mode) && depth + 1 < limits.max_depth) {
            int child = ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            // The child descriptor stays open only while its subfolder is listed.
            OwnedFd owned(child);
            list_folder(child, path, depth + 1, limits, out);
        }
    }
    ::closedir(stream);
}

}  // namespace

Result<std::string> clean_relative_path(std::string_view text) {
    // Checks run in this order, so the first broken rule is the one reported. Bytes are checked
    // first, then encoding, then the shape of the path.
    if (text.empty()) return make_error("the path is empty");
    if (text.size() > kMaxPathBytes) return make_error(fmt::format("the path is longer than {} bytes", kMaxPathBytes));
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u == 0) return make_error("the path contains a NUL character");
        if (c == '\\') return make_error("the path contains a backslash; use / between folders");
        if (u < 0x20 || u == 0x7F) return make_error("the path contains a control character");
    }
    if (!valid_utf8(text)) return make_error("the path is not valid UTF-8");
    if (text.front() == '/') return make_error("the path must be relative, not start with /");
    std::size_t start = 0;
    while (true) {
        auto slash = text.find('/', start);
        auto part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Catches "a//b" and "a/". A leading "/" was already refused above.
        if (part.empty()) return make_error("the path has an empty part (two / in a row, or a / at its end)");
        // Refusing "." and ".." means no path can climb out of the root; links are handled
        // separately when opening.
        if (part == "." || part == "..") return make_error("the path may not have . or .. parts");
        if (part.size() > kMaxNameBytes)
            return make_error(fmt::format("a part of the path is longer than {} bytes", kMaxNameBytes));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(text);
}

Result<std::string> clean_file_name(std::string_view text) {
    if (text.find('/') != std::string_view::npos) return make_error("the name may not contain /");
    auto clean = clean_relative_path(text);
    // Reuses the path wording: the leading "the path" is replaced, so "the path is empty" becomes
    // "the name is empty".
    if (!clean) return make_error("the name" + clean.error().substr(std::string_view("the path").size()));
    return clean;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    // Self-assignment must not close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<OwnedFd> open_contained_file(const fs::path& root, std::string_view relative, PathFault& fault) {
    auto clean = clean_relative_path(relative);
    if (!clean) return fail(fault, PathFault::invalid, clean.error());
    auto parts = split(*clean, '/');
    TRY(OwnedFd dir, open_parent(root, parts, false, fault));
    // O_NONBLOCK stops opening a named pipe from hanging; O_NOCTTY keeps a terminal device from
    // becoming the controlling terminal.
    int fd = ::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return explain_open_failure(dir.get(), parts.back(), *clean, errno, false, fault);
    OwnedFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return system_fail(fault, fmt::format("cannot look at \"{}\"", *clean), errno);
    // The type is checked on the opened descriptor itself, so it describes what was actually
    // opened.
    if (S_ISDIR(st.st_mode)) return fail(fault, PathFault::invalid, fmt::format("\"{}\" is a folder", *clean));
    if (!S_ISREG(st.st_mode)) return fail(fault, PathFault::invalid, fmt::format("\"{}\" is not a file", *clean));
    // Opened without waiting (a pipe would have blocked); reads of the file itself should wait as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
}

Result<OwnedFd> open_contained_file(const fs::path& root, std::string_view relative) {
    // For callers that need only the message; the fault category is discarded.
    PathFault fault{};
    return open_contained_file(root, relative, fault);
}

Result<std::string> read_contained_file(const fs::path& root, std::string_view relative, std::size_t limit,
                                        PathFault& fault) {
    TRY(OwnedFd file, open_contained_file(root, relative, fault));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return system_fail(fault, "cannot look at the file", errno);
    // A quick refusal based on the current size, before any bytes are read.
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return fail(fault, PathFault::too_large, fmt::format("the file is larger than {} bytes", limit));
    std::string bytes;
    char buffer[64 * 1024];
    while (true) {
        auto n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_fail(fault, "cannot read the file", errno);
        }
        if (n == 0) break;
        // Checked again while reading, because the file may grow after fstat. With a limit of 100
        // and a file grown to 101 bytes, the read that passes 100 fails.
        if (bytes.size() + static_cast<std::size_t>(n) > limit)
            return fail(fault, PathFault::too_large, fmt::format("the file is larger than {} bytes", limit));
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

Result<std::string> read_contained_file(const fs::path& root, std::string_view relative, std::size_t limit) {
    PathFault fault{};
    return read_contained_file(root, relative, limit, fault);
}

Status write_contained_file(const fs::path& root, std::string_view relative, std::string_view content, fs::perms mode,
                            PathFault& fault) {
    auto clean = clean_relative_path(relative);
    if (!clean) return fail(fault, PathFault::invalid, clean.error());
    auto parts = split(*clean, '/');
    // Missing folders on the way are created, each one without following links.
    TRY(OwnedFd dir, open_parent(root, parts, true, fault));
    // Replacement is limited to a regular file, so a link, folder or device at the name is refused
    // instead of overwritten.
    TRY_STATUS(check_leaf_for_write(dir.get(), parts.back(), *clean, fault));
    TRY(std::string temp, write_temp(dir.get(), content, mode, fault));
    // rename replaces the old file atomically: readers see either the whole old content or the
    // whole new content.
    if (::renameat(dir.get(), temp.c_str(), dir.get(), parts.back().c_str()) != 0) {
        int err = errno;
        ::unlinkat(dir.get(), temp.c_str(), 0);
        // A folder created at the name after the check above shows up here as EISDIR.
        if (err == EISDIR) return fail(fault, PathFault::invalid, fmt::format("\"{}\" is a folder", *clean));
        return system_fail(fault, "cannot move the file into place", err);
    }
    ::fsync(dir.get());
    return ok_status();
}

Status write_contained_file(const fs::path& root, std::string_view relative, std::string_view content, fs::perms mode) {
    PathFault fault{};
    return write_contained_file(root, relative, content, mode, fault);
}

Result<std::string> write_new_contained_file(const fs::path& root, std::string_view relative, std::string_view content,
                                             fs::perms mode, PathFault& fault) {
    auto clean = clean_relative_path(relative);
    if (!clean) return fail(fault, PathFault::invalid, clean.error());
    auto parts = split(*clean, '/');
    const std::string leaf = parts.back();
    // Refused so that a saved file could never be hidden from listings or meet a temporary file's
    // name.
    if (leaf.starts_with(kTempPrefix))
        return fail(fault, PathFault::invalid, fmt::format("names starting with {} are reserved", kTempPrefix));
    TRY(OwnedFd dir, open_parent(root, parts, true, fault));
    // The content is written once. Each candidate name below is only a move attempt.
    TRY(std::string temp, write_temp(dir.get(), content, mode, fault));
    // Tries the requested name, then "name (1)" up to "name (999)", stopping early once a numbered
    // name grows past kMaxNameBytes.
    for (int n = 0; n < 1000; ++n) {
        std::string name = n == 0 ? leaf : numbered(leaf, n);
        if (name.size() > kMaxNameBytes) break;
        auto moved = move_if_free(dir.get(), temp, name, fault);
        if (!moved) {
            ::unlinkat(dir.get(), temp.c_str(), 0);
            return std::move(moved).take_error();
        }
        if (*moved) {
            ::fsync(dir.get());
            parts.back() = name;
            // Answers the path actually used, which differs from the request when a numbered name
            // was taken.
            return joined(parts, parts.size());
        }
    }
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return fail(fault, PathFault::exists, fmt::format("\"{}\" and its numbered variants are all taken", *clean));
}

Result<std::vector<ContainedEntry>> list_contained_files(const fs::path& root, std::string_view relative,
                                                         ListLimits limits, PathFault& fault) {
    std::vector<ContainedEntry> out;
    OwnedFd dir;
    // An empty relative path means the root itself. It skips clean_relative_path, which would
    // refuse it.
    if (relative.empty()) {
        auto opened = open_root(root, false, fault);
        if (!opened) {
            // A missing root or folder lists as empty rather than as an error.
            if (fault == PathFault::missing) return out;
            return std::move(opened).take_error();
        }
        dir = std::move(*opened);
    } else {
        auto clean = clean_relative_path(relative);
        if (!clean) return fail(fault, PathFault::invalid, clean.error());
        auto parts = split(*clean, '/');
        // For "a/b", the parts become [a,b,""], so open_parent opens both a and b as folders, and
        // the placeholder is never opened.
        parts.emplace_back("");  // so that every real component is opened as a folder
        auto opened = open_parent(root, parts, false, fault);
        if (!opened) {
            if (fault == PathFault::missing) return out;
            return std::move(opened).take_error();
        }
        dir = std::move(*opened);
    }
    list_folder(dir.get(), "", 0, limits, out);
    return out;
}

}  // namespace lanterna::server_program
