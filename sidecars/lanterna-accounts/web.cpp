#include "lanterna-accounts/web.h"

#include <fmt/format.h>

#include "core/text.h"

namespace lanterna::accounts_program {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr const char* kStyle =
    "body{font-family:system-ui,sans-serif;background:#f6f6f4;color:#1d1d1b;margin:0}"
    "main{max-width:26rem;margin:4rem auto;padding:2rem;background:#fff;border:1px solid #ddd;border-radius:8px}"
    "h1{font-size:1.3rem;margin-top:0}label{display:block;margin:1rem 0 .3rem;font-weight:600}"
    "input{width:100%;box-sizing:border-box;padding:.5rem;font:inherit;border:1px solid #bbb;border-radius:4px}"
    "button,.button{display:inline-block;margin-top:1.2rem;padding:.55rem 1.2rem;font:inherit;border:0;"
    "border-radius:4px;background:#2d5bd0;color:#fff;text-decoration:none;cursor:pointer}"
    ".error{color:#a31515}.hint{color:#666;font-size:.9rem}";

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string url_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string url_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::map<std::string, std::string> parse_form(std::string_view body) {
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    while (at <= body.size()) {
        auto end = body.find('&', at);
        if (end == std::string_view::npos) end = body.size();
        auto pair = body.substr(at, end - at);
        if (!pair.empty()) {
            auto eq = pair.find('=');
            std::string name = url_decode(pair.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
            fields.emplace(std::move(name), std::move(value));  // the first value of a repeated name wins
        }
        at = end + 1;
    }
    return fields;
}

std::optional<std::string> cookie_value(const net::Request& request, std::string_view name) {
    for (const auto& [header, value] : request.headers) {
        if (to_lower_ascii(header) != "cookie") continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            auto end = rest.find(';');
            std::string item = trim(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            auto eq = item.find('=');
            if (eq != std::string::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
        }
    }
    return std::nullopt;
}

net::Response page(int status, std::string_view title, const std::string& body_html, const std::string& head_extra) {
    std::string html = fmt::format(
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>{0} · Lanterna accounts</title><style>{1}</style>{2}</head>\n"
        "<body><main><h1>{0}</h1>\n{3}</main></body></html>\n",
        html_escape(title), kStyle, head_extra, body_html);
    auto response = net::Response::text(status, std::move(html), "text/html; charset=utf-8");
    response.header("Content-Security-Policy",
                    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    response.header("X-Frame-Options", "DENY");
    response.header("Cache-Control", "no-store");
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
