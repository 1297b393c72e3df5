#pragma once
// Reads the entries of a ZIP file in order: stored, Deflate, bzip2 and Zstandard entries.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

struct archive;

namespace lanterna {

class ZipReader {
public:
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Opens the file (the OS's error text on failure); nothing of the archive is read yet.
    static Result<std::unique_ptr<ZipReader>> open_file(const std::filesystem::path& path);

    // Reads the central directory (the reader's error text on failure).
    Status read_directory();

    // The next entry's stored name, or none at the end. The reader's error text on failure.
    Result<std::optional<std::string>> next_entry();

    // Starts decoding the current entry, so an encrypted entry or an unknown method fails here.
    Status open_entry();

    // The whole content of the current entry (after open_entry).
    Result<std::string> read_entry();

private:
    explicit ZipReader(int fd) : fd_(fd) {}
    std::string error_text() const;

    int fd_ = -1;
    struct archive* archive_ = nullptr;
    bool first_header_ = true;
    bool at_end_of_entry_ = false;
    std::string pending_;      // data decoded by open_entry
    std::string link_target_;  // symbolic-link entries carry their target as data
};

}  // namespace lanterna
