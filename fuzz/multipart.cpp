// libFuzzer target for the upload form reader: the first line is the Content-Type's boundary, the rest the body.
// It must never crash; every part it accepts lies inside the body, carries a name, and holds no boundary line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillion-server/multipart.h"

using lanterna::server_program::multipart_boundary;
using lanterna::server_program::MultipartLimits;
using lanterna::server_program::parse_multipart;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto newline = input.find('\n');
    if (newline == std::string_view::npos) return 0;
    auto boundary = multipart_boundary("multipart/form-data; boundary=" + std::string(input.substr(0, newline)));
    if (!boundary.ok()) {
        if (boundary.error().empty()) std::abort();
        return 0;
    }
    if (boundary->empty() || boundary->size() > 70) std::abort();
    std::string body(input.substr(newline + 1));
    MultipartLimits limits{4, 256};
    auto parts = parse_multipart(body, *boundary, limits);
    if (!parts.ok()) {
        if (parts.error().empty()) std::abort();
        return 0;
    }
    if (parts->size() > limits.max_parts) std::abort();
    const std::string delimiter = "\r\n--" + *boundary;
    for (const auto& part : *parts) {
        if (part.name.empty()) std::abort();
        if (part.body.data() < body.data() || part.body.data() + part.body.size() > body.data() + body.size())
            std::abort();
        if (part.body.find(delimiter) != std::string_view::npos) std::abort();
    }
    return 0;
}
