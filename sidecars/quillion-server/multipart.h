#pragma once
// A small, strict reader of multipart/form-data bodies (uploads). Parts point into the body they were read from, so
// a large file is never copied; the body must outlive them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lanterna::server_program {

struct MultipartPart {
    std::string name;                     // the form field
    std::optional<std::string> filename;  // filename*=UTF-8''... wins over filename="..."
    std::string content_type;             // "" when the part names none
    std::string_view body;
};

struct MultipartLimits {
    std::size_t max_parts = 32;
    std::size_t max_header_bytes = 8 * 1024;  // the header block of one part
};

// The boundary of a "multipart/form-data; boundary=..." Content-Type (1 to 70 characters, quoted or not).
Result<std::string> multipart_boundary(std::string_view content_type);

// The parts of `body`. Refused with a sentence: a missing opening or closing boundary, a part without a header
// block end or without `Content-Disposition: form-data; name=...`, malformed header lines, a filename* in another
// charset than UTF-8, more parts or longer headers than the limits allow.
Result<std::vector<MultipartPart>> parse_multipart(std::string_view body, std::string_view boundary,
                                                   MultipartLimits limits = {});

}  // namespace lanterna::server_program
