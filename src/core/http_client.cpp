/*
 * Sends one HTTP exchange per call over a fresh libcurl easy handle, collecting the body and
 * headers through callbacks into an HttpResponse. http_send reports only transport failures, while
 * http_send_ok adds a status check on top and builds its message with reason_phrase. json_get,
 * json_post and empty_post build prefilled HttpRequest values for common JSON calls, and
 * response_json parses a collected body. libcurl's global set-up runs once per process, before the
 * first handle is made.
 */
#include "core/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "core/encoding.h"
#include "core/text.h"

namespace lanterna {

namespace {

void global_init() {
    static std::once_flag once;
    // call_once runs the global set-up a single time, even when the first requests start on
    // several threads at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    // Returning the full byte count tells libcurl the chunk was taken; any other value would abort
    // the transfer.
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// libcurl passes one header line per call, including each status line and the blank line that ends
// a block.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* headers = static_cast<std::vector<HttpHeader>*>(user);
    std::string_view line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        // A redirect starts a new header block; keep only the final answer's headers.
        headers->emplace_back(to_lower_ascii(line.substr(0, colon)), trim(line.substr(colon + 1)));
    } else if (starts_with(line, "HTTP/")) {
        // Clearing on each status line drops the headers of earlier answers; a line with neither a
        // colon nor an HTTP/ prefix, such as the blank line ending a block, is ignored.
        headers->clear();
    }
    return size * count;
}

// A status not listed gives an empty phrase, and http_send_ok then leaves the phrase out of its
// message.
std::string reason_phrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// Owns the easy handle and the header list, so both are freed on every return path of http_send;
// curl_easy_init may yield null, which http_send checks.
struct CurlHandle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        if (headers) curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
    }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // Stored names are already lower-cased, so lowering the wanted name makes the lookup
    // case-insensitive; the first header with that name wins.
    auto wanted = to_lower_ascii(name);
    for (const auto& [key, value] : headers)
        if (key == wanted) return value;
    return std::nullopt;
}

Result<HttpResponse> http_send(const HttpRequest& request) {
    global_init();
    CurlHandle h;
    if (!h.curl) return make_error(fmt::format("error sending request for url ({}): curl unavailable", request.url));
    HttpResponse response;
    // The buffer is zero-filled, so if it is still empty after a failure libcurl gave no detail
    // and its generic code text is used instead.
    char error_text[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h.curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, safe on any thread
    curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // A max_redirects of zero or less turns following off, so a 3xx comes back as an ordinary
    // answer.
    curl_easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(h.curl, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h.curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h.curl, CURLOPT_HEADERDATA, &response.headers);
    // An empty string asks libcurl to offer every encoding it supports and to decode the body
    // before on_body sees it.
    curl_easy_setopt(h.curl, CURLOPT_ACCEPT_ENCODING, "");
    // Loopback peers are the common case; a proxy from the environment would only get in the way.
    curl_easy_setopt(h.curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");

    for (const auto& [name, value] : request.headers)
        h.headers = curl_slist_append(h.headers, fmt::format("{}: {}", name, value).c_str());
    if (request.body) {
        bool has_type = false;
        for (const auto& [name, value] : request.headers) has_type |= to_lower_ascii(name) == "content-type";
        // An empty header value removes the Content-Type libcurl would add for POST data, so a
        // body with no explicit type goes out without one.
        if (!has_type) h.headers = curl_slist_append(h.headers, "Content-Type:");
    }
    // Suppresses the Expect: 100-continue handshake that libcurl may add for larger bodies.
    h.headers = curl_slist_append(h.headers, "Expect:");
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);

    if (request.method == "GET") {
        curl_easy_setopt(h.curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h.curl, CURLOPT_NOBODY, 1L);
    } else {
        // Any method other than GET and HEAD takes the POST path; CUSTOMREQUEST replaces only the
        // verb on the request line, for example with PUT or DELETE.
        if (request.method != "POST") curl_easy_setopt(h.curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // curl keeps the pointer until the transfer ends: point into the request, which outlives it.
        const char* body = request.body ? request.body->data() : "";
        std::size_t size = request.body ? request.body->size() : 0;
        // An absent body is sent as zero bytes with a fixed size, which gives a Content-Length of
        // 0.
        curl_easy_setopt(h.curl, CURLOPT_POST, 1L);
        curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, body);
    }

    CURLcode rc = curl_easy_perform(h.curl);
    if (rc != CURLE_OK) {
        // libcurl's error buffer usually names the failing host or time-out; the generic code text
        // is the fallback.
        std::string reason = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
        return make_error(fmt::format("error sending request for url ({}): {}", request.url, reason));
    }
    // Any HTTP status, including 4xx and 5xx, counts as success at this level.
    curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

Result<HttpResponse> http_send_ok(const HttpRequest& request) {
    TRY(auto response, http_send(request));
    // For example, a 404 becomes "HTTP status 404 Not Found for url (...)", and a 418, which has
    // no phrase, becomes "HTTP status 418 for url (...)".
    if (response.success()) return response;
    auto reason = reason_phrase(response.status);
    return make_error(
        fmt::format("HTTP status {}{} for url ({})", response.status, reason.empty() ? "" : " " + reason, request.url));
}

HttpRequest json_get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    r.headers.emplace_back("Accept", "application/json");
    return r;
}

HttpRequest json_post(std::string url, const Json& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back("Accept", "application/json");
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = to_compact_json(body);
    return r;
}

HttpRequest empty_post(std::string url) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back("Accept", "application/json");
    // The present but empty body sends this through the POST path with zero length, and with no
    // Content-Type because none is listed.
    r.body = std::string();
    return r;
}

std::string basic_auth_value(std::string_view user, std::string_view password) {
    // For example, user a and password b give "Basic YTpi".
    return "Basic " + base64_encode(std::string(user) + ":" + std::string(password));
}

Result<Json> response_json(const HttpResponse& response) { return parse_json(response.body); }

}  // namespace lanterna
