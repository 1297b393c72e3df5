#include "workspace/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

namespace lanterna {

ZipReader::~ZipReader() {
    if (archive_) archive_read_free(archive_);
    if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<ZipReader>> ZipReader::open_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(errno_text(errno));
    return std::unique_ptr<ZipReader>(new ZipReader(fd));
}

std::string ZipReader::error_text() const {
    const char* text = archive_ ? archive_error_string(archive_) : nullptr;
    return text ? std::string(text) : std::string("unknown archive error");
}

Status ZipReader::read_directory() {
    archive_ = archive_read_new();
    if (!archive_) return make_error("out of memory");
    // The seekable ZIP reader follows the central directory, as the format intends.
    archive_read_support_format_zip_seekable(archive_);
    if (archive_read_open_fd(archive_, fd_, 64 * 1024) != ARCHIVE_OK) return make_error(error_text());
    return ok_status();
}

Result<std::optional<std::string>> ZipReader::next_entry() {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(archive_, &entry);
    bool first = first_header_;
    first_header_ = false;
    if (rc == ARCHIVE_EOF) return std::optional<std::string>();
    // A warning is a name that does not convert to the current locale; the stored bytes are still there.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        if (first) return make_error("Failed to read archive: " + error_text());
        return make_error(error_text());
    }
    pending_.clear();
    link_target_.clear();
    at_end_of_entry_ = false;
    if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        link_target_ = target ? target : "";
    }
    const char* name = archive_entry_pathname(entry);
    return std::optional<std::string>(name ? name : "");
}

Status ZipReader::open_entry() {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(archive_, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) {
        at_end_of_entry_ = true;
        return ok_status();
    }
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return make_error(error_text());
    if (static_cast<std::size_t>(offset) > pending_.size()) pending_.resize(static_cast<std::size_t>(offset));
    pending_.append(static_cast<const char*>(block), size);
    return ok_status();
}

Result<std::string> ZipReader::read_entry() {
    std::string content = std::move(pending_);
    pending_.clear();
    while (!at_end_of_entry_) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(archive_, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return make_error(error_text());
        if (static_cast<std::size_t>(offset) > content.size()) content.resize(static_cast<std::size_t>(offset));
        content.append(static_cast<const char*>(block), size);
    }
    at_end_of_entry_ = true;
    if (content.empty() && !link_target_.empty()) return link_target_;
    return content;
}

}  // namespace lanterna
