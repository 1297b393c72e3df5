/*
 * Decides from a CorsPolicy which CORS headers an answer gets, and adds them to ordinary answers
 * and to preflights. cors_headers makes the one decision, and the other functions treat its empty
 * result as a refusal. with_cors wraps a handler so that each of its answers passes through
 * with_cors_headers. preflight_answer adds methods, allowed headers and max age only when that
 * decision allows the origin, or when a preflight without an origin is allowed.
 */
#include "net/cors.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace lanterna::net {
namespace {

bool listed(const std::vector<std::string>& origins, std::string_view origin) {
    return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// Only letters, digits, '-', '_', ',' and spaces pass, so an echoed header list cannot carry
// characters such as CR or LF into the answer. Empty text passes because all_of is true on an
// empty range, so callers check for empty separately.
bool plain_header_list(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == ',' || c == ' '; });
}

}  // namespace

Headers cors_headers(const CorsPolicy& policy, std::string_view origin) {
    Headers headers;
    if (policy.fixed_origin) {
        headers.emplace_back("Access-Control-Allow-Origin", *policy.fixed_origin);
    } else if (origin.empty()) {  // NOLINT(bugprone-branch-clone): same return as the refusal below, another reason
        return headers;
    } else if (listed(policy.origins, "*")) {
        headers.emplace_back("Access-Control-Allow-Origin", "*");
    } else if (listed(policy.origins, origin) || (policy.matches && policy.matches(origin))) {
        headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
        headers.emplace_back("Vary", "Origin");
    } else {
        return headers;
    }
    // Only reached after an Allow-Origin header was added, so exposed headers never go out on
    // their own.
    if (!policy.expose_headers.empty()) headers.emplace_back("Access-Control-Expose-Headers", policy.expose_headers);
    return headers;
}

bool cors_refuses(const CorsPolicy& policy, std::string_view origin) {
    // A request with no Origin is not refused, even though cors_headers gives it no headers.
    return !origin.empty() && cors_headers(policy, origin).empty();
}

Response with_cors_headers(const CorsPolicy& policy, const Request& request, Response answer) {
    for (auto& header : cors_headers(policy, request.header("Origin"))) answer.headers.push_back(std::move(header));
    return answer;
}

Handler with_cors(CorsPolicy policy, Handler handler) {
    return [policy = std::move(policy), handler = std::move(handler)](Request& request) {
        return with_cors_headers(policy, request, handler(request));
    };
}

Response preflight_answer(const CorsPolicy& policy, const Request& request, Response answer) {
    auto origin = request.header("Origin");
    auto headers = cors_headers(policy, origin);
    // A refused request gets `answer` back untouched. The exception is a request with no Origin
    // when preflight_without_origin is set: it gets the method and header lines but no
    // Allow-Origin.
    if (headers.empty() && !(origin.empty() && policy.preflight_without_origin)) return answer;
    for (auto& header : headers) answer.headers.push_back(std::move(header));
    if (!policy.allow_methods.empty()) answer.header("Access-Control-Allow-Methods", policy.allow_methods);
    std::string asked = trim(request.header("Access-Control-Request-Headers"));
    // The asked list is echoed only when the option is on and the trimmed list is non-empty and
    // plain; otherwise allow_headers is used. Example: "X-Token, Content-Type" is echoed, but
    // "X-Token\r\nA: b" falls back to allow_headers.
    bool as_asked = policy.allow_requested_headers && !asked.empty() && plain_header_list(asked);
    if (as_asked || !policy.allow_headers.empty())
        answer.header("Access-Control-Allow-Headers", as_asked ? asked : policy.allow_headers);
    if (policy.max_age_seconds) answer.header("Access-Control-Max-Age", std::to_string(*policy.max_age_seconds));
    return answer;
}

}  // namespace lanterna::net
