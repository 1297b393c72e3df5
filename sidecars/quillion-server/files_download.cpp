/*
 * Turns an open file descriptor into an HTTP download answer. content_type_for picks a media type
 * from the name's last extension through the kTypes table, and attachment_disposition builds a
 * header that carries both an ASCII-safe fallback name and the percent-encoded original.
 * file_download uses fstat's size to choose a path. A file no larger than kWholeAnswerBytes is
 * read into one body on the calling thread. A larger one is handed to stream_file on the shared
 * executor, which pushes chunks into a BodyStream that the response drains.
 */
#include "quillion-server/files_download.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/answers.h"
#include "core/encoding.h"
#include "core/executor.h"
#include "core/files.h"
#include "core/text.h"

namespace lanterna::server_program {
namespace {

struct TypeRow {
    std::string_view extension;
    std::string_view type;
};

// Rows are compared against a lower-cased extension one by one and the first match wins, so every
// key here must be lower-case.
constexpr TypeRow kTypes[] = {
    {"txt", "text/plain; charset=utf-8"},
    {"log", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"tsv", "text/tab-separated-values; charset=utf-8"},
    {"json", "application/json"},
    {"jsonl", "application/jsonl"},
    {"xml", "application/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"7z", "application/x-7z-compressed"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
};

// Runs on an executor thread. Each chunk is read into a fresh 64 KiB string, shrunk to the bytes
// actually read and moved into the stream. EINTR retries the read, any other read error aborts the
// stream, and end of file finishes it. The shared_ptr keeps the descriptor open until this loop
// returns.
void stream_file(const std::shared_ptr<OwnedFd>& file, const std::shared_ptr<net::BodyStream>& stream) {
    std::string chunk;
    while (true) {
        chunk.resize(64 * 1024);
        auto n = ::read(file->get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            stream->abort();
            return;
        }
        if (n == 0) {
            stream->finish();
            return;
        }
        chunk.resize(static_cast<std::size_t>(n));
        if (!stream->write(std::move(chunk))) return;  // the caller went away
        // The moved-from string has unspecified contents, so it is reset before the next resize.
        chunk = std::string();
    }
}

}  // namespace

// Only the text after the last '/' counts, and only its last dot: "notes/report.tar.gz" gives "gz"
// and so application/gzip. A name with no dot gets application/octet-stream. So does a dotfile
// such as ".bashrc", whose only dot is at position 0, and so does a trailing dot, because the
// empty extension matches no row.
std::string content_type_for(std::string_view name) {
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string extension = to_lower_ascii(name.substr(dot + 1));
    for (const auto& row : kTypes)
        if (row.extension == extension) return std::string(row.type);
    return "application/octet-stream";
}

// The quoted filename gets control bytes, DEL, '"', '\\' and '%' turned into '_'. Each UTF-8
// character becomes a single '_', because lead bytes add a mark and continuation bytes (10xxxxxx)
// add none, so "é.txt" becomes "_.txt". filename* carries the full name percent-encoded.
std::string attachment_disposition(std::string_view name) {
    std::string fallback;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            if ((u & 0xC0) != 0x80) fallback.push_back('_');  // one mark per character, not per byte
        } else if (u < 0x20 || u == 0x7F || c == '"' || c == '\\' || c == '%') {
            fallback.push_back('_');
        } else {
            fallback.push_back(c);
        }
    }
    // Every input byte either adds a character or is a continuation byte, so only an empty name
    // reaches this line.
    if (fallback.empty()) fallback = "download";
    // RFC 8187 attr-chars stay as they are in filename*.
    return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", fallback, percent_encode(name, "!#$&+^`|"));
}

// Both the whole-body path and the streaming path get the same disposition and hardening headers.
// On the streaming path, ownership of the descriptor moves into a shared_ptr for the background
// task.
net::Response file_download(OwnedFd file, std::string_view name) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return sidecar::error_answer(500, "storage_error", fmt::format("cannot read the file: {}", errno_text(errno)));
    std::string type = content_type_for(name);
    net::Response answer;
    if (static_cast<std::uint64_t>(st.st_size) <= kWholeAnswerBytes) {
        std::string bytes;
        // The 64 KiB stack buffer matches the chunk size stream_file uses.
        char buffer[64 * 1024];
        // Reads until end of file, or until the collected bytes pass kWholeAnswerBytes, whichever
        // comes first; the size from fstat is not used as the stop point.
        while (bytes.size() <= kWholeAnswerBytes) {
            auto n = ::read(file.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                return sidecar::error_answer(500, "storage_error",
                                             fmt::format("cannot read the file: {}", errno_text(errno)));
            if (n == 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        answer = net::Response::text(200, std::move(bytes), type);
    } else {
        auto stream = std::make_shared<net::BodyStream>();
        auto shared = std::make_shared<OwnedFd>(std::move(file));
        // The task captures both shared_ptrs, so the file and the stream outlive this function;
        // the response is returned before any byte is read.
        Executor::shared().post([shared, stream] { stream_file(shared, stream); });
        answer = net::Response::streamed(200, stream, type);
    }
    answer.header("Content-Disposition", attachment_disposition(name));
    answer.header("X-Content-Type-Options", "nosniff");
    answer.header("Content-Security-Policy", "default-src 'none'; sandbox");
    answer.header("Cache-Control", "no-store");
    return answer;
}

}  // namespace lanterna::server_program
