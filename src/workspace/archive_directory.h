#pragma once
// The raw entry names of a ZIP central directory. The general reader hands names out as C strings, so a name
// holding a NUL byte would reach us cut short; this scan sees the stored bytes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lanterna {

struct CentralDirectoryLocation {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t end_offset = 0;  // file offset where the central directory ends
};

// Finds the end-of-central-directory record (and its ZIP64 form) in the last bytes of a file.
// `tail` holds the file's last bytes, `tail_offset` is the file offset of tail[0].
Result<CentralDirectoryLocation> locate_central_directory(std::string_view tail, std::uint64_t tail_offset,
                                                          std::string_view zip64_record);

// Offset of the ZIP64 end record named by the locator in `tail`, when there is one.
std::optional<std::uint64_t> zip64_record_offset(std::string_view tail, std::uint64_t tail_offset);

// Entry names in central-directory order.
Result<std::vector<std::string>> parse_central_directory(std::string_view directory, std::uint64_t entries);

// Reads the names from a file.
Result<std::vector<std::string>> read_zip_entry_names(const std::filesystem::path& archive);

}  // namespace lanterna
