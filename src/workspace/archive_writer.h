#pragma once
// Writes a ZIP file of Deflate-compressed file entries, all with the same modification time.
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

struct archive;

namespace lanterna {

class ZipWriter {
public:
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Creates or truncates the file (the OS's error text on failure).
    static Result<std::unique_ptr<ZipWriter>> create(const std::filesystem::path& path, std::time_t modified);

    // Starts a file entry of `size` bytes (the writer's error text on failure).
    Status start_entry(std::string_view name, std::size_t size);
    Status write(std::string_view bytes);
    // Writes the central directory and closes the file.
    Status finish();

private:
    ZipWriter(int fd, struct archive* a, std::time_t modified) : fd_(fd), archive_(a), modified_(modified) {}
    std::string error_text() const;

    int fd_ = -1;
    struct archive* archive_ = nullptr;
    std::time_t modified_ = 0;
    bool finished_ = false;
};

}  // namespace lanterna
