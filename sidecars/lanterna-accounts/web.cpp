/*
 * Reads request data and builds the HTML answers for the account pages. parse_form splits an
 * urlencoded body on '&' and '=' and percent-decodes each side with '+' read as a space.
 * cookie_value searches every Cookie header for one named item. page wraps a body in the shared
 * frame and headers, and redirect makes a bare 302.
 */
#include "lanterna-accounts/web.h"

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/text.h"

namespace lanterna::accounts_program {
namespace {

constexpr const char* kStyle =
    "body{font-family:system-ui,sans-serif;background:#f6f6f4;color:#1d1d1b;margin:0}"
    "main{max-width:26rem;margin:4rem auto;padding:2rem;background:#fff;border:1px solid #ddd;border-radius:8px}"
    "h1{font-size:1.3rem;margin-top:0}label{display:block;margin:1rem 0 .3rem;font-weight:600}"
    "input{width:100%;box-sizing:border-box;padding:.5rem;font:inherit;border:1px solid #bbb;border-radius:4px}"
    "button,.button{display:inline-block;margin-top:1.2rem;padding:.55rem 1.2rem;font:inherit;border:0;"
    "border-radius:4px;background:#2d5bd0;color:#fff;text-decoration:none;cursor:pointer}"
    ".error{color:#a31515}.hint{color:#666;font-size:.9rem}";

}  // namespace

std::map<std::string, std::string> parse_form(std::string_view body) {
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    // `<=` lets the piece after a final '&' be looked at. For "a=1&": "a=1" is read, then at=4
    // gives an empty piece that is skipped, and at=5 ends the loop. An empty body likewise yields
    // an empty map.
    while (at <= body.size()) {
        auto end = body.find('&', at);
        if (end == std::string_view::npos) end = body.size();
        auto pair = body.substr(at, end - at);
        if (!pair.empty()) {
            auto eq = pair.find('=');
            // With no '=', substr(0, npos) keeps the whole piece, so "flag" becomes the name
            // "flag" with an empty value.
            std::string name = percent_decode(pair.substr(0, eq), PlusSign::space);
            std::string value =
                eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), PlusSign::space);
            fields.emplace(std::move(name), std::move(value));  // the first value of a repeated name wins
        }
        at = end + 1;
    }
    return fields;
}

std::optional<std::string> cookie_value(const net::Request& request, std::string_view name) {
    for (const auto& [header, value] : request.headers) {
        // Header names match in any case, and the first matching item across all Cookie headers
        // wins.
        if (to_lower_ascii(header) != "cookie") continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            auto end = rest.find(';');
            // Items are trimmed, so in "a=1; b=2" the second item reads "b=2". Items without '='
            // are skipped, the name must match exactly, and the value comes back undecoded.
            std::string item = trim(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            auto eq = item.find('=');
            if (eq != std::string::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
        }
    }
    return std::nullopt;
}

net::Response page(int status, std::string_view title, const std::string& body_html, const std::string& head_extra) {
    // Only the title is escaped, and it fills both the <title> and the <h1>. kStyle, head_extra
    // and body_html go in verbatim, so callers escape their own text.
    std::string html = fmt::format(
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>{0} · Lanterna accounts</title><style>{1}</style>{2}</head>\n"
        "<body><main><h1>{0}</h1>\n{3}</main></body></html>\n",
        html_escape(title), kStyle, head_extra, body_html);
    auto response = net::Response::text(status, std::move(html), "text/html; charset=utf-8");
    // Inline styles are the one source allowed, which is what the embedded kStyle needs. Forms may
    // post only to this origin, and with X-Frame-Options no page can frame this one.
    response.header("Content-Security-Policy",
                    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    response.header("X-Frame-Options", "DENY");
    response.header("Cache-Control", "no-store");
    // Keeps this page's URL out of the Referer of requests made from it.
    response.header("Referrer-Policy", "no-referrer");
    return response;
}

net::Response redirect(const std::string& location) {
    auto response = net::Response::text(302, "", "text/plain; charset=utf-8");
    response.header("Location", location);
    response.header("Cache-Control", "no-store");
    return response;
}

}  // namespace lanterna::accounts_program
