/*
 * Parses multipart/form-data bodies that are held fully in memory. multipart_boundary reads the
 * boundary from a Content-Type header. parse_multipart then walks the body from delimiter to
 * delimiter, cuts out each part's header block and hands it to read_headers. read_headers requires
 * exactly one form-data Content-Disposition and fills the part's name, filename and content type.
 * Both header kinds go through parse_header_value, which reads a type followed by ';'-separated
 * parameters.
 */
#include "quillion-server/multipart.h"

#include <fmt/format.h>

#include <utility>

#include "core/encoding.h"
#include "core/text.h"

namespace lanterna::server_program {
namespace {

// Only space and tab count as blanks here; CR and LF do not.
bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Accepts printable ASCII other than space and the separators listed.
bool is_token_char(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Parameters stay in arrival order. param searches them one by one and returns null when the name
// is absent, otherwise a pointer into params.
struct HeaderValue {
    std::string type;                                         // lower-cased
    std::vector<std::pair<std::string, std::string>> params;  // names lower-cased, in order

    const std::string* param(std::string_view name) const {
        for (const auto& [k, v] : params)
            if (k == name) return &v;
        return nullptr;
    }
};

// `type *( ";" name "=" (token | quoted-string) )`, as in Content-Type and Content-Disposition. An unquoted value
// runs to the next ";" or blank, so boundaries with "/" or "=" still read.
Result<HeaderValue> parse_header_value(std::string_view text, std::string_view header) {
    // The type runs to the first ';' or blank and is lower-cased; parameter values keep their
    // case.
    HeaderValue out;
    std::size_t i = 0;
    auto skip_spaces = [&] {
        while (i < text.size() && is_space(text[i])) ++i;
    };
    skip_spaces();
    std::size_t start = i;
    while (i < text.size() && text[i] != ';' && !is_space(text[i])) ++i;
    out.type = to_lower_ascii(text.substr(start, i - start));
    // A header made only of blanks fails here as well.
    if (out.type.empty()) return make_error(fmt::format("the {} header is empty", header));
    while (true) {
        skip_spaces();
        if (i == text.size()) break;
        // After a value, only blanks and then ';' may follow. For example, "form-data name=x"
        // fails here because 'n' comes right after the type.
        if (text[i] != ';') return make_error(fmt::format("the {} header is malformed", header));
        ++i;
        skip_spaces();
        if (i == text.size()) break;  // a trailing ";"
        start = i;
        while (i < text.size() && is_token_char(text[i])) ++i;
        std::string name = to_lower_ascii(text.substr(start, i - start));
        skip_spaces();
        if (name.empty() || i == text.size() || text[i] != '=')
            return make_error(fmt::format("the {} header has a parameter without a value", header));
        ++i;
        skip_spaces();
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char c = text[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // Browsers send backslashes as they are; only an escaped quote or backslash is unescaped.
                if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) c = text[i++];
                value.push_back(c);
            }
            // An opening quote without a closing one fails the whole header rather than taking the
            // rest as the value.
            if (!closed) return make_error(fmt::format("the {} header has an unclosed quote", header));
        } else {
            start = i;
            while (i < text.size() && text[i] != ';' && !is_space(text[i])) ++i;
            value = std::string(text.substr(start, i - start));
        }
        // Repeated names are refused. filename and filename* are different names, so both may
        // appear in one header.
        if (out.param(name)) return make_error(fmt::format("the {} header names `{}` twice", header, name));
        out.params.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

// filename*=charset'language'percent-encoded (UTF-8 only).
Result<std::string> decode_extended_value(std::string_view value) {
    // Needs two apostrophes: the charset comes before the first, the language between them is
    // ignored, and the encoded text follows the second. For example, "UTF-8''a%20b.txt" decodes to
    // "a b.txt". The charset is compared case-insensitively.
    auto first = value.find('\'');
    auto second = first == std::string_view::npos ? first : value.find('\'', first + 1);
    if (second == std::string_view::npos) return make_error("filename* must look like UTF-8''name");
    if (to_lower_ascii(value.substr(0, first)) != "utf-8") return make_error("filename* must be in UTF-8");
    auto decoded = percent_decode_strict(value.substr(second + 1));
    if (!decoded) return make_error("filename* has a broken % escape");
    return std::move(*decoded);
}

// Splits the block on CRLF. The block excludes the blank line that ends the headers, so an empty
// line inside it is an error. Headers other than Content-Disposition and Content-Type are checked
// for form but otherwise ignored.
Status read_headers(std::string_view block, MultipartPart& part) {
    bool disposition = false;
    std::size_t start = 0;
    while (start < block.size()) {
        auto end = block.find("\r\n", start);
        if (end == std::string_view::npos) end = block.size();
        auto line = block.substr(start, end - start);
        start = end + 2;
        if (line.empty()) return make_error("a multipart part has an empty header line");
        if (is_space(line.front())) return make_error("a multipart part has a folded header line");
        // A lone CR or LF can survive the CRLF split; such bytes are refused here, and so is NUL.
        for (char c : line)
            if (c == '\r' || c == '\n' || c == '\0')
                return make_error("a multipart header line has a stray CR, LF or NUL");
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return make_error("a multipart header line has no colon");
        auto name = line.substr(0, colon);
        for (char c : name)
            if (!is_token_char(c)) return make_error("a multipart header has a malformed name");
        // This is checked after the loop because an empty name passes the loop without any
        // character to test.
        if (name.empty()) return make_error("a multipart header has a malformed name");
        auto value = trim_spaces(line.substr(colon + 1));
        auto lower = to_lower_ascii(name);
        if (lower == "content-disposition") {
            if (disposition) return make_error("a multipart part has two Content-Disposition headers");
            disposition = true;
            TRY(HeaderValue parsed, parse_header_value(value, "Content-Disposition"));
            if (parsed.type != "form-data") return make_error("a multipart part is not form-data");
            const std::string* field = parsed.param("name");
            if (!field || field->empty()) return make_error("a multipart part has no name");
            part.name = *field;
            // filename* wins when both forms are sent, and a broken filename* fails the part
            // instead of falling back to filename.
            if (const std::string* extended = parsed.param("filename*")) {
                TRY(std::string decoded, decode_extended_value(*extended));
                part.filename = std::move(decoded);
            } else if (const std::string* plain = parsed.param("filename")) {
                part.filename = *plain;
            }
        } else if (lower == "content-type") {
            if (!part.content_type.empty()) return make_error("a multipart part has two Content-Type headers");
            part.content_type = std::string(value);
        }
    }
    if (!disposition) return make_error("a multipart part has no Content-Disposition header");
    return ok_status();
}

}  // namespace

// The boundary is returned as written in the header, and parse_multipart adds the leading "--". An
// empty boundary is refused, as is one longer than 70 characters, one with control or non-ASCII
// bytes, or one ending in a space.
Result<std::string> multipart_boundary(std::string_view content_type) {
    TRY(HeaderValue parsed, parse_header_value(content_type, "Content-Type"));
    if (parsed.type != "multipart/form-data") return make_error("the body must be multipart/form-data");
    const std::string* boundary = parsed.param("boundary");
    if (!boundary || boundary->empty()) return make_error("the multipart Content-Type has no boundary");
    if (boundary->size() > 70) return make_error("the multipart boundary is longer than 70 characters");
    for (char c : *boundary) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) return make_error("the multipart boundary has a character it may not have");
    }
    if (boundary->back() == ' ') return make_error("the multipart boundary may not end with a space");
    return *boundary;
}

// The first delimiter must sit either at the very start or after a CRLF; anything before it is
// skipped. Each part's body runs up to the next CRLF followed by the delimiter, so the CRLF before
// a delimiter is not part of the body.
Result<std::vector<MultipartPart>> parse_multipart(std::string_view body, std::string_view boundary,
                                                   MultipartLimits limits) {
    if (boundary.empty()) return make_error("the multipart boundary is empty");
    const std::string delimiter = "--" + std::string(boundary);
    const std::string next_delimiter = "\r\n" + delimiter;
    std::size_t pos = 0;
    if (!body.starts_with(delimiter)) {
        auto found = body.find(next_delimiter);
        if (found == std::string_view::npos) return make_error("the body does not contain the multipart boundary");
        // Adding 2 moves past the CRLF, so pos points at the delimiter's "--", as the loop
        // expects.
        pos = found + 2;
    }
    std::vector<MultipartPart> parts;
    while (true) {
        // `pos` is at a delimiter.
        std::size_t at = pos + delimiter.size();
        if (body.substr(at, 2) == "--") break;  // the closing delimiter; what follows is ignored
        while (at < body.size() && is_space(body[at])) ++at;
        if (body.substr(at, 2) != "\r\n") return make_error("a multipart boundary line is malformed");
        at += 2;
        // This is checked before a part is read, so exactly max_parts parts are accepted and the
        // next one is refused.
        if (parts.size() == limits.max_parts)
            return make_error(fmt::format("the upload has more than {} parts", limits.max_parts));
        std::size_t content;
        std::string_view headers;
        // A CRLF right after the boundary line means the part has no headers, and read_headers
        // then refuses it for lacking Content-Disposition.
        if (body.substr(at, 2) == "\r\n") {
            content = at + 2;
        } else {
            // Searches only max_header_bytes + 4 bytes, which is just enough to find a terminator
            // that starts at max_header_bytes. For example, with a limit of 8, headers of 8 bytes
            // end at offset 8 and pass, while 9 bytes fail.
            auto window = body.substr(at, limits.max_header_bytes + 4);
            auto end = window.find("\r\n\r\n");
            if (end == std::string_view::npos) {
                // Tells headers that run past the limit apart from a body that simply ends inside
                // them.
                if (window.size() > limits.max_header_bytes)
                    return make_error(
                        fmt::format("a multipart part's headers are longer than {} bytes", limits.max_header_bytes));
                return make_error("a multipart part's headers have no end");
            }
            if (end > limits.max_header_bytes)
                return make_error(
                    fmt::format("a multipart part's headers are longer than {} bytes", limits.max_header_bytes));
            headers = window.substr(0, end);
            content = at + end + 4;
        }
        MultipartPart part;
        TRY_STATUS(read_headers(headers, part));
        // A missing closing delimiter fails the whole upload, even when earlier parts were
        // complete.
        auto end = body.find(next_delimiter, content);
        if (end == std::string_view::npos) return make_error("the body ends before its closing multipart boundary");
        part.body = body.substr(content, end - content);
        parts.push_back(std::move(part));
        // Adding 2 skips the CRLF, so pos points at "--" again.
        pos = end + 2;
    }
    return parts;
}

}  // namespace lanterna::server_program
