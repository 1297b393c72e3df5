/*
 * File and folder helpers that turn OS failures into error values whose text is the system message
 * followed by the numeric code. Writes take three forms: write_file truncates and writes in place,
 * write_file_atomic replaces the file by a rename, and append_private_file appends to an
 * owner-only file. All three send their bytes through write_all, and they report a close failure
 * only when the write itself succeeded, so the first error is the one returned. Private folders
 * are made by a recursive walk that creates missing ancestors first and leaves existing folders as
 * they are.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/crypto.h"

namespace lanterna {

std::string errno_text(int err) {
    std::string text = std::strerror(err);
    return text + " (os error " + std::to_string(err) + ")";
}

Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error(errno_text(errno ? errno : ENOENT));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return make_error(errno_text(errno ? errno : EIO));
    return buffer.str();
}

Status create_dirs(const fs::path& path) {
    std::error_code ec;
    // Folders that already exist are not an error; the error_code overload reports failures as
    // values instead of throwing.
    fs::create_directories(path, ec);
    if (ec) return make_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return ok_status();
}

namespace {

// Makes the missing folders of `path`, each 0700; folders that exist are left as they are.
Status make_missing_private(const fs::path& path) {
    std::error_code ec;
    if (path.empty() || fs::is_directory(path, ec)) return ok_status();
    // Ancestors are made before the child; the parent_path() != path test stops the recursion at
    // the root, whose parent is itself.
    if (path.has_parent_path() && path.parent_path() != path) TRY_STATUS(make_missing_private(path.parent_path()));
    // EEXIST is tolerated, so a folder made by someone else between the is_directory check and
    // mkdir does not fail the call.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return make_error(errno_text(errno));
    return ok_status();
}

}  // namespace

Status create_private_dirs(const fs::path& path) {
    TRY_STATUS(make_missing_private(path));
    // Only the final folder is narrowed when it already existed; existing ancestors keep their
    // modes.
    if (!path.empty() && ::chmod(path.c_str(), 0700) != 0) return make_error(errno_text(errno));
    return ok_status();
}

Status write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // An interrupted call retries the same range; a short write advances done and the loop
            // sends the rest.
            if (errno == EINTR) continue;
            return make_error(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return ok_status();
}

Status write_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) TRY_STATUS(create_dirs(path.parent_path()));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return make_error(errno_text(errno));
    auto status = write_all(fd, bytes);
    // A close failure replaces the status only when the writes went through, so an earlier write
    // error is not masked.
    if (::close(fd) != 0 && status.ok()) return make_error(errno_text(errno));
    return status;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
    if (path.has_parent_path()) TRY_STATUS(create_dirs(path.parent_path()));
    fs::path temp = path;
    // A random suffix in the target's own folder keeps the rename on one file system; O_EXCL makes
    // a clashing name fail instead of reusing another writer's file.
    temp += ".tmp-" + random_hex(8);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return make_error(errno_text(errno));
    // The process mask must not widen or narrow what the caller asked for.
    ::fchmod(fd, static_cast<mode_t>(mode));
    auto status = write_all(fd, bytes);
    // The data reaches the disk before the rename, so a crash leaves either the old file or the
    // complete new one under the target name.
    if (status.ok() && ::fsync(fd) != 0) status = make_error(errno_text(errno));
    if (::close(fd) != 0 && status.ok()) status = make_error(errno_text(errno));
    if (status.ok() && ::rename(temp.c_str(), path.c_str()) != 0) status = make_error(errno_text(errno));
    // On any failure the temporary file is removed and the target is left untouched.
    if (!status.ok()) ::unlink(temp.c_str());
    return status;
}

Status append_private_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) TRY_STATUS(make_missing_private(path.parent_path()));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(errno_text(errno));
    // fchmod narrows a file that already existed with wider bits; O_APPEND keeps each write at the
    // current end of the file.
    auto status = ::fchmod(fd, 0600) == 0 ? write_all(fd, bytes) : make_error(errno_text(errno));
    if (::close(fd) != 0 && status.ok()) return make_error(errno_text(errno));
    return status;
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    // The error_code overloads make permission or lookup failures answer false instead of
    // throwing.
    return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace lanterna
