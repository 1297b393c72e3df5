/*
 * Reads the raw entry names of a ZIP file from its central directory. read_zip_entry_names reads
 * the file's last bytes, finds the end record there, follows the ZIP64 locator to the ZIP64 record
 * when present, derives where the directory starts from its size and end offset, reads it, and
 * walks the entry headers to collect each name's stored bytes. Fields are little-endian and
 * decoded by le; lengths are checked against their buffer before use, and a short read or overrun
 * answers a truncated-directory error.
 */
#include "workspace/archive_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/files.h"

namespace lanterna {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
// The end record has 22 fixed bytes and a comment of up to 0xffff more, which bounds how far from
// the end it can start.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xffff;

// Reads a little-endian unsigned field: bytes {0x34,0x12} with width 2 give 0x1234. The caller
// keeps at + width within bytes.
std::uint64_t le(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

Error truncated() { return make_error("truncated central directory"); }

// Reads `size` bytes at `offset`; short reads are errors.
Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        // pread leaves the file position alone and is retried on EINTR; zero bytes before size is
        // reached means the file is shorter than the records claim.
        auto n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(errno_text(errno));
        }
        if (n == 0) return truncated();
        done += static_cast<std::size_t>(n);
    }
    return out;
}

std::optional<std::size_t> find_end_record(std::string_view tail) {
    if (tail.size() < kEndSize) return std::nullopt;
    // Scans backward from the last place a 22-byte record fits, so the match nearest the end wins;
    // with a 30-byte tail the first candidate is at 8.
    for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
        if (le(tail, at, 4) != kEndSignature) continue;
        // The comment length must reach exactly to the end of the file.
        if (at + kEndSize + le(tail, at + 20, 2) == tail.size()) return at;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> zip64_record_offset(std::string_view tail, std::uint64_t tail_offset) {
    auto end = find_end_record(tail);
    // The 20-byte locator sits directly before the end record, so an end record nearer than 20
    // bytes to tail[0] has none in tail.
    if (!end || *end < 20) return std::nullopt;
    std::size_t locator = *end - 20;
    if (le(tail, locator, 4) != kZip64LocatorSignature) return std::nullopt;
    // Offset 8 of the locator holds the 8-byte file offset of the ZIP64 end record.
    return le(tail, locator + 8, 8);
}

Result<CentralDirectoryLocation> locate_central_directory(std::string_view tail, std::uint64_t tail_offset,
                                                          std::string_view zip64_record) {
    auto end = find_end_record(tail);
    if (!end) return make_error("end of central directory not found");
    // Offsets 10 and 12 of the end record hold the total entries and directory size; without ZIP64
    // the directory ends where the end record begins.
    CentralDirectoryLocation where;
    where.entries = le(tail, *end + 10, 2);
    where.size = le(tail, *end + 12, 4);
    std::uint64_t end_record_offset = tail_offset + *end;
    where.end_offset = end_record_offset;
    if (!zip64_record.empty()) {
        // The ZIP64 record's 8-byte fields at 32 and 40 replace the classic 16- and 32-bit counts.
        if (zip64_record.size() < 56 || le(zip64_record, 0, 4) != kZip64EndSignature)
            return make_error("bad ZIP64 end of central directory");
        where.entries = le(zip64_record, 32, 8);
        where.size = le(zip64_record, 40, 8);
        // The ZIP64 record and its locator sit between the directory and the classic end record.
        auto record_at = zip64_record_offset(tail, tail_offset);
        if (!record_at) return make_error("bad ZIP64 end of central directory");
        where.end_offset = *record_at;
    }
    // The directory would start before file offset 0.
    if (where.size > where.end_offset) return truncated();
    return where;
}

Result<std::vector<std::string>> parse_central_directory(std::string_view directory, std::uint64_t entries) {
    std::vector<std::string> names;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        // Each entry has a 46-byte fixed header; name, extra and comment lengths sit at 28, 30 and
        // 32, and the name follows the header.
        if (at + 46 > directory.size()) return truncated();
        if (le(directory, at, 4) != kCentralSignature) return make_error("bad central directory entry");
        std::size_t name_len = le(directory, at + 28, 2);
        std::size_t extra_len = le(directory, at + 30, 2);
        std::size_t comment_len = le(directory, at + 32, 2);
        if (at + 46 + name_len + extra_len + comment_len > directory.size()) return truncated();
        // Copied byte for byte, so an embedded NUL survives.
        names.emplace_back(directory.substr(at + 46, name_len));
        at += 46 + name_len + extra_len + comment_len;
    }
    return names;
}

Result<std::vector<std::string>> read_zip_entry_names(const std::filesystem::path& archive) {
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(errno_text(errno));
    // Closes fd on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return make_error(errno_text(errno));
    auto file_size = static_cast<std::uint64_t>(st.st_size);
    // Room for the end record, the longest comment and a ZIP64 locator; a smaller file is read
    // whole, so a 1000-byte file gives tail_size 1000 and tail_offset 0.
    std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kEndSize + kMaxComment + 20);
    std::uint64_t tail_offset = file_size - tail_size;
    TRY(auto tail, read_at(fd, tail_offset, tail_size));
    std::string zip64;
    if (auto record = zip64_record_offset(tail, tail_offset)) {
        // The 56-byte ZIP64 record must lie wholly inside the file.
        if (*record + 56 > file_size) return truncated();
        TRY(auto bytes, read_at(fd, *record, 56));
        zip64 = std::move(bytes);
    }
    TRY(auto where, locate_central_directory(tail, tail_offset, zip64));
    // A central directory cannot hold more entries than it has room for.
    if (where.entries > where.size / 46 + 1) return truncated();
    // The directory ends at end_offset and starts size bytes earlier: end 5000 and size 600 read
    // bytes 4400 to 5000.
    TRY(auto directory, read_at(fd, where.end_offset - where.size, where.size));
    return parse_central_directory(directory, where.entries);
}

}  // namespace lanterna
