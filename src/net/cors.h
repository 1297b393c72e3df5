#pragma once
// Which web pages may read a program's answers (CORS). Each program describes its policy once; these functions
// write the headers on ordinary answers and on preflights.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"

namespace lanterna::net {

struct CorsPolicy {
    // Origins that may read answers: the request's origin is echoed back with "Vary: Origin". "*" lets every origin
    // read, answered as "*".
    std::vector<std::string> origins;
    // Decides for an origin the list does not name (e.g. port patterns); optional.
    std::function<bool(std::string_view origin)> matches;
    // Set: every answer names this origin, whatever the request sent or whether it sent one.
    std::optional<std::string> fixed_origin;
    // Access-Control-Expose-Headers on answers an origin may read; empty: not sent.
    std::string expose_headers;

    // Preflight answers.
    std::string allow_methods;
    std::string allow_headers;
    // A plain Access-Control-Request-Headers list (letters, digits, - _ , and spaces) is allowed as asked.
    bool allow_requested_headers = false;
    std::optional<int> max_age_seconds;
    // A preflight without an Origin still gets the methods and headers (no origin header, as there is none to allow).
    bool preflight_without_origin = false;
};

// Access-Control-Allow-Origin (with Vary when it echoes the origin) and the exposed headers for an answer to a
// request from `origin` ("" when it sent none). Empty when that origin may not read the answer.
Headers cors_headers(const CorsPolicy& policy, std::string_view origin);
// True when the request names an origin the policy does not allow.
bool cors_refuses(const CorsPolicy& policy, std::string_view origin);
// `answer` with the CORS headers for `request` added.
Response with_cors_headers(const CorsPolicy& policy, const Request& request, Response answer);
// Every answer of `handler` with the CORS headers for its request.
Handler with_cors(CorsPolicy policy, Handler handler);
// Adds a preflight's headers to `answer` (the program's own 204) when the policy lets the request's origin call:
// the origin headers, then methods, headers and max age. An origin it refuses gets none of them.
Response preflight_answer(const CorsPolicy& policy, const Request& request, Response answer);

}  // namespace lanterna::net
