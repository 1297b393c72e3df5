#pragma once
// How a stored file goes back to a caller: its type guessed from the name, a Content-Disposition that keeps any
// name (an ASCII fallback plus the exact UTF-8 form), and the bytes read at once or streamed when large.
#include <string>
#include <string_view>

#include "net/http_server.h"
#include "quillion-server/contained.h"

namespace lanterna::server_program {

// Files up to this size are answered in one piece; larger ones are streamed.
inline constexpr std::uint64_t kWholeAnswerBytes = 1024 * 1024;

// From the extension (case-insensitive); "application/octet-stream" when unknown.
std::string content_type_for(std::string_view name);

// `attachment; filename="<ASCII fallback>"; filename*=UTF-8''<percent-encoded name>`.
std::string attachment_disposition(std::string_view name);

// The open file as a download named `name`: 200 with the type, the disposition, `nosniff` and a sandboxing
// Content-Security-Policy, so that opening the link never runs what is inside.
net::Response file_download(OwnedFd file, std::string_view name);

}  // namespace lanterna::server_program
