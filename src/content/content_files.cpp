/*
 * Helpers for reading and placing content files: a UTF-8 checker behind text reads, an existence
 * test that does not follow links, and two containment tests, one on paths as written and one on
 * resolved paths. resolves_within canonicalizes both sides and then hands them to path_within, so
 * the component comparison sees absolute paths free of links.
 */
#include "content/content_files.h"

#include <fmt/format.h>

#include "core/files.h"

namespace lanterna {

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // The lead byte's high bits give the length: 110xxxxx means two bytes, 1110xxxx three, and
        // 11110xxx four. Stray continuation bytes and lead bytes from 0xF8 up fall to the else
        // branch. The lead byte's payload bits start the code point.
        if ((c >> 5) == 0x6) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c >> 4) == 0xE) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c >> 3) == 0x1E) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string is invalid.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            // Each continuation byte must have the form 10xxxxxx and adds six bits.
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Indexed by length. This rejects overlong forms (for example, C0 80 decodes to 0, below
        // the two-byte minimum of 0x80), values past 0x10FFFF, and surrogates from D800 to DFFF.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

Result<std::string> read_text_file(const fs::path& path) {
    TRY(auto bytes, read_file(path));
    if (!is_valid_utf8(bytes)) return make_error("stream did not contain valid UTF-8");
    return bytes;
}

std::string error_code_text(const std::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at a link itself, so a dangling link counts as present. Any other error
    // reads as absent.
    auto status = fs::symlink_status(path, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

bool path_within(const fs::path& path, const fs::path& root) {
    // Walks the two component lists together. A path shorter than the root fails when p reaches
    // its end. For example, root /a/b against path /a/bc fails at "bc" versus "b", where a plain
    // string-prefix test would pass.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        // A trailing separator shows up as an empty last component; it does not narrow the root.
        if (r->empty() && std::next(r) == root.end()) break;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

bool resolves_within(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    // canonical fails for a path that does not exist, so a target not yet created is never
    // reported as within.
    auto real_path = fs::canonical(path, ec);
    if (ec) return false;
    auto real_root = fs::canonical(root, ec);
    if (ec) return false;
    return path_within(real_path, real_root);
}

Status reject_nul(std::string_view value, std::string_view what) {
    if (value.find('\0') != std::string_view::npos)
        return make_error(fmt::format("{} must not contain a NUL character", what));
    return ok_status();
}

}  // namespace lanterna
