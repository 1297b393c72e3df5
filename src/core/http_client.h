#pragma once
// A small blocking HTTP client (libcurl). Every call carries a connect time-out and an overall time-out, so a peer
// that accepts a connection and never answers cannot stall a caller (or a manager holding its lock) for good.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace lanterna {

using HttpHeader = std::pair<std::string, std::string>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    // Sent as is; none sends no body (an empty POST sends Content-Length: 0).
    std::optional<std::string> body;
    std::chrono::milliseconds connect_timeout{30000};
    // The whole exchange, connect included.
    std::chrono::milliseconds timeout{30000};
    long max_redirects = 5;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::vector<HttpHeader> headers;  // names lower-cased, in the order received
    std::optional<std::string> header(std::string_view name) const;
    bool success() const { return status >= 200 && status < 300; }
};

// Transport failures only: "error sending request for url ({url}): {reason}". Any HTTP status is an answer.
Result<HttpResponse> http_send(const HttpRequest& request);

// Like http_send, and a status outside 2xx is an error too: "HTTP status {code} {reason} for url ({url})".
Result<HttpResponse> http_send_ok(const HttpRequest& request);

// GET with `Accept: application/json`.
HttpRequest json_get(std::string url);
// POST with `Accept` and `Content-Type: application/json` and the body serialised compactly.
HttpRequest json_post(std::string url, const Json& body);
// POST with `Accept: application/json` and an empty body.
HttpRequest empty_post(std::string url);

// "Basic base64(user:password)" for an `Authorization` header.
std::string basic_auth_value(std::string_view user, std::string_view password);

// The body parsed as JSON; the error is the parser's own words (callers add their prefix).
Result<Json> response_json(const HttpResponse& response);

}  // namespace lanterna
