// The upload form reader: what browsers and HTTP clients send reads back exactly; anything malformed or beyond the
// limits is refused with a sentence, never read halfway.
#include <gtest/gtest.h>

#include "quillion-server/multipart.h"

namespace lanterna::testing {
namespace {

using namespace std::string_literals;
using server_program::multipart_boundary;
using server_program::MultipartLimits;
using server_program::parse_multipart;

TEST(MultipartBoundary, ComesFromTheContentType) {
    struct Case {
        std::string content_type, boundary, error;
    };
    // Media type and parameter names match in any case. Quotes around the boundary are removed,
    // other parameters may come first, and 71 characters is one more than the 70 allowed.
    const Case cases[] = {
        {"multipart/form-data; boundary=abc123", "abc123", ""},
        {"Multipart/Form-Data;boundary=\"a b=c/d\"", "a b=c/d", ""},
        {"multipart/form-data; charset=utf-8; BOUNDARY=----WebKitFormBoundaryx7", "----WebKitFormBoundaryx7", ""},
        {"", "", "header is empty"},
        {"application/json", "", "must be multipart/form-data"},
        {"multipart/form-data", "", "has no boundary"},
        {"multipart/form-data; boundary=", "", "has no boundary"},
        {"multipart/form-data; boundary=\"abc", "", "unclosed quote"},
        {"multipart/form-data; boundary=" + std::string(71, 'b'), "", "longer than 70"},
        {"multipart/form-data; boundary=\"ab \"", "", "may not end with a space"},
        {"multipart/form-data; boundary=a; boundary=b", "", "twice"},
    };
    // A good case must yield exactly the boundary. A bad one needs only its error to contain the
    // given text.
    for (const auto& c : cases) {
        auto boundary = multipart_boundary(c.content_type);
        if (c.error.empty()) {
            ASSERT_TRUE(boundary.ok()) << c.content_type << ": " << boundary.error();
            EXPECT_EQ(*boundary, c.boundary);
        } else {
            ASSERT_FALSE(boundary.ok()) << c.content_type;
            EXPECT_NE(boundary.error().find(c.error), std::string::npos) << c.content_type << ": " << boundary.error();
        }
    }
}

TEST(MultipartBody, ReadsFieldsFilesAndNames) {
    // The body covers a preamble and an epilogue, spaces after a delimiter, an unquoted name, a
    // lower-case header name, an unknown header, escaped quotes, filename* next to filename, and a
    // part body holding "-XyZ", blank lines and a NUL. The s suffix keeps that NUL in the string.
    const std::string body =
        "preamble to ignore\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"path\"\r\n"
        "\r\n"
        "docs/\r\n"
        "--XyZ  \r\n"
        "content-disposition: form-data; name=file; filename=\"plain \\\"q\\\".txt\"; "
        "filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf\r\n"
        "Content-Type: application/pdf\r\n"
        "X-Other: kept out\r\n"
        "\r\n"
        "line one\r\n-XyZ almost\r\n\r\nbinary\0end\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"second\"; filename=\"C:\\dir\\a \\\"b\\\".txt\"\r\n"
        "\r\n"
        "\r\n"
        "--XyZ--\r\n"
        "epilogue"s;
    auto parts = parse_multipart(body, "XyZ");
    ASSERT_TRUE(parts.ok()) << parts.error();
    // The preamble and the epilogue add no parts.
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].name, "path");
    EXPECT_FALSE((*parts)[0].filename);
    EXPECT_EQ((*parts)[0].body, "docs/");
    EXPECT_EQ((*parts)[1].name, "file");
    EXPECT_EQ((*parts)[1].filename, "报告.pdf") << "filename* wins";
    EXPECT_EQ((*parts)[1].content_type, "application/pdf");
    // A part's body ends before the CRLF that precedes the next delimiter. A line starting with
    // only one dash before XyZ is plain content.
    EXPECT_EQ((*parts)[1].body, "line one\r\n-XyZ almost\r\n\r\nbinary\0end"s);
    EXPECT_EQ((*parts)[2].filename, "C:\\dir\\a \"b\".txt") << "lone backslashes stay, escaped quotes unescape";
    // A blank line right after the headers, followed by the delimiter, gives an empty body.
    EXPECT_EQ((*parts)[2].body, "");
}

TEST(MultipartBody, RefusesMalformedBodiesAndLimits) {
    // Builds one part with boundary "b" and no closing line. Cases append "--b--" where they need
    // the form closed.
    auto part = [](const std::string& headers, const std::string& body) {
        return "--b\r\n" + headers + "\r\n\r\n" + body + "\r\n";
    };
    const std::string field = "Content-Disposition: form-data; name=\"f\"";
    struct Case {
        const char* name;
        std::string body;
        std::string error;
    };
    std::string many;
    // 33 parts, one more than the default limit of 32.
    for (int i = 0; i < 33; ++i) many += part(field, "x");
    const Case cases[] = {
        {"no boundary at all", "just text", "does not contain the multipart boundary"},
        {"no closing boundary", part(field, "x"), "ends before its closing"},
        {"headers never end", "--b\r\nContent-Disposition: form-data; name=f\r\n", "headers have no end"},
        {"headers too long", "--b\r\nX: " + std::string(9000, 'h') + "\r\n\r\nx\r\n--b--", "longer than 8192 bytes"},
        {"no disposition", part("Content-Type: text/plain", "x") + "--b--", "no Content-Disposition"},
        {"no headers", "--b\r\n\r\nx\r\n--b--", "no Content-Disposition"},
        {"not form-data", part("Content-Disposition: attachment; name=f", "x") + "--b--", "not form-data"},
        {"no name", part("Content-Disposition: form-data; filename=a", "x") + "--b--", "has no name"},
        {"two dispositions", part(field + "\r\n" + field, "x") + "--b--", "two Content-Disposition"},
        {"folded header", part(field + "\r\n continued", "x") + "--b--", "folded header"},
        {"header without colon", part(field + "\r\nnocolon", "x") + "--b--", "has no colon"},
        {"stray LF in a header", part(field + "\nX: y", "x") + "--b--", "stray CR, LF or NUL"},
        {"other charset", part(field + "; filename*=ISO-8859-1''caf%E9", "x") + "--b--", "must be in UTF-8"},
        {"broken escape", part(field + "; filename*=UTF-8''a%zz", "x") + "--b--", "broken % escape"},
        {"short extended value", part(field + "; filename*=a.txt", "x") + "--b--", "must look like UTF-8''name"},
        {"junk after boundary", "--bjunk\r\n" + field + "\r\n\r\nx\r\n--b--", "boundary line is malformed"},
        {"too many parts", many + "--b--", "more than 32 parts"},
    };
    for (const auto& c : cases) {
        auto parts = parse_multipart(c.body, "b");
        ASSERT_FALSE(parts.ok()) << c.name;
        EXPECT_NE(parts.error().find(c.error), std::string::npos) << c.name << ": " << parts.error();
    }
    // Under a two-part limit, two parts pass and a third is refused, so the count is checked
    // against the limits passed in, not only the default.
    MultipartLimits two{2, 8 * 1024};
    EXPECT_TRUE(parse_multipart(part(field, "1") + part(field, "2") + "--b--", "b", two).ok());
    EXPECT_FALSE(parse_multipart(part(field, "1") + part(field, "2") + part(field, "3") + "--b--", "b", two).ok());
}

}  // namespace
}  // namespace lanterna::testing
