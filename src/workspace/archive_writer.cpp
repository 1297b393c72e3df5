/*
 * Wraps libarchive's write side to produce a ZIP file on a file descriptor. create opens the file
 * and sets the format, Deflate compression and end-record placement. Each entry is a start_entry
 * header followed by write calls that carry exactly its declared size, and finish writes the
 * central directory and closes the descriptor. The writer owns both the descriptor and the archive
 * handle, and the destructor releases whichever it still holds.
 */
#include "workspace/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

namespace lanterna {

ZipWriter::~ZipWriter() {
    if (archive_) archive_write_free(archive_);
    if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<ZipWriter>> ZipWriter::create(const std::filesystem::path& path, std::time_t modified) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return make_error(errno_text(errno));
    struct archive* a = archive_write_new();
    if (!a) {
        ::close(fd);
        return make_error("out of memory");
    }
    // From here on the writer owns fd and a, so each early return below releases both through the
    // destructor.
    std::unique_ptr<ZipWriter> writer(new ZipWriter(fd, a, modified));
    if (archive_write_set_format_zip(a) != ARCHIVE_OK || archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK)
        return make_error(writer->error_text());
    // No padding after the end record: a padded ZIP has its end record in the wrong place.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open_fd(a, fd) != ARCHIVE_OK) return make_error(writer->error_text());
    return writer;
}

std::string ZipWriter::error_text() const {
    const char* text = archive_error_string(archive_);
    return text ? std::string(text) : std::string("unknown archive error");
}

Status ZipWriter::start_entry(std::string_view name, std::size_t size) {
    struct archive_entry* entry = archive_entry_new();
    if (!entry) return make_error("out of memory");
    archive_entry_copy_pathname(entry, std::string(name).c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(entry, modified_, 0);
    // ARCHIVE_WARN still counts as success, so only errors stop the entry.
    int rc = archive_write_header(archive_, entry);
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return make_error(error_text());
    return ok_status();
}

Status ZipWriter::write(std::string_view bytes) {
    std::size_t done = 0;
    // archive_write_data may accept fewer bytes than offered, so the loop resumes from the first
    // unwritten byte; a zero return is treated as failure so the loop cannot spin forever.
    while (done < bytes.size()) {
        la_ssize_t n = archive_write_data(archive_, bytes.data() + done, bytes.size() - done);
        if (n < 0) return make_error(error_text());
        if (n == 0) return make_error("archive writer accepted no data");
        done += static_cast<std::size_t>(n);
    }
    return ok_status();
}

Status ZipWriter::finish() {
    if (finished_) return ok_status();
    finished_ = true;
    if (archive_write_close(archive_) != ARCHIVE_OK) return make_error(error_text());
    // fd_ is cleared before close, so the destructor never closes the same descriptor a second
    // time, even when close reports an error.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return make_error(errno_text(errno));
    return ok_status();
}

}  // namespace lanterna
