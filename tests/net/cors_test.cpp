// The CORS policy as each helper program sets it: which origin may read an answer, and what a preflight allows.
#include "net/cors.h"

#include <gtest/gtest.h>

namespace lanterna::net {
namespace {

// "Name: value" lines in order, for comparing whole header sets.
std::vector<std::string> lines(const Headers& headers) {
    std::vector<std::string> out;
    // Header order is kept, so comparing these lists checks order as well as content.
    for (const auto& [name, value] : headers) out.push_back(name + ": " + value);
    return out;
}

// Builds a preflight request; an empty origin or asked-headers string leaves that header out
// entirely.
Request request_from(std::string origin, std::string asked_headers = "") {
    Request r;
    r.method = "OPTIONS";
    if (!origin.empty()) r.headers.emplace_back("Origin", std::move(origin));
    if (!asked_headers.empty()) r.headers.emplace_back("Access-Control-Request-Headers", std::move(asked_headers));
    return r;
}

CorsPolicy listed_policy() {
    CorsPolicy p;
    p.origins = {"http://app.test"};
    // One listed origin plus a predicate that accepts any origin with the localhost prefix; rfind
    // starting at position 0 works as a prefix test.
    p.matches = [](std::string_view origin) { return origin.rfind("http://localhost:", 0) == 0; };
    p.expose_headers = "Content-Disposition";
    p.allow_methods = "GET, POST";
    p.allow_headers = "Authorization";
    p.max_age_seconds = 600;
    return p;
}

TEST(CorsPolicy, WhichOriginMayReadAnAnswer) {
    CorsPolicy any;
    any.origins = {"*"};
    CorsPolicy fixed;
    fixed.fixed_origin = "http://one.test";
    struct Case {
        const char* name;
        CorsPolicy policy;
        std::string origin;
        std::vector<std::string> headers;
    };
    // Vary: Origin comes only when the request's origin is echoed, because only then does the
    // answer depend on it; a star or a fixed origin goes out without it.
    const Case cases[] = {
        {"listed origin is echoed",
         listed_policy(),
         "http://app.test",
         {"Access-Control-Allow-Origin: http://app.test", "Vary: Origin",
          "Access-Control-Expose-Headers: Content-Disposition"}},
        {"matched origin is echoed",
         listed_policy(),
         "http://localhost:5173",
         {"Access-Control-Allow-Origin: http://localhost:5173", "Vary: Origin",
          "Access-Control-Expose-Headers: Content-Disposition"}},
        {"foreign origin gets nothing", listed_policy(), "http://evil.test", {}},
        {"no origin gets nothing", listed_policy(), "", {}},
        {"star answers star", any, "http://evil.test", {"Access-Control-Allow-Origin: *"}},
        {"star needs an origin", any, "", {}},
        {"fixed origin always", fixed, "http://evil.test", {"Access-Control-Allow-Origin: http://one.test"}},
        {"fixed origin without one", fixed, "", {"Access-Control-Allow-Origin: http://one.test"}},
        {"empty policy allows nobody", CorsPolicy{}, "http://app.test", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lines(cors_headers(c.policy, c.origin)), c.headers) << c.name;
        // cors_refuses holds exactly when a request names an origin yet gets no CORS headers, so a
        // request without an origin is never refused.
        EXPECT_EQ(cors_refuses(c.policy, c.origin), !c.origin.empty() && c.headers.empty()) << c.name;
    }
}

TEST(CorsPolicy, PreflightAnswers) {
    CorsPolicy echoing = listed_policy();
    echoing.allow_requested_headers = true;
    // echoing allows the headers a preflight asks for and answers a preflight that has no origin,
    // the latter with only methods, headers and max age.
    echoing.preflight_without_origin = true;
    struct Case {
        const char* name;
        CorsPolicy policy;
        Request request;
        std::vector<std::string> headers;
    };
    // The listed policy ignores the asked X-Other and answers its own allow_headers. Plain asked
    // headers are trimmed and echoed, while a value containing a line break falls back to
    // allow_headers, so no line break reaches the answer.
    const Case cases[] = {
        {"allowed origin",
         listed_policy(),
         request_from("http://app.test", "X-Other"),
         {"Access-Control-Allow-Origin: http://app.test", "Vary: Origin",
          "Access-Control-Expose-Headers: Content-Disposition", "Access-Control-Allow-Methods: GET, POST",
          "Access-Control-Allow-Headers: Authorization", "Access-Control-Max-Age: 600"}},
        {"foreign origin", listed_policy(), request_from("http://evil.test"), {}},
        {"no origin", listed_policy(), request_from(""), {}},
        {"no origin, answered anyway",
         echoing,
         request_from(""),
         {"Access-Control-Allow-Methods: GET, POST", "Access-Control-Allow-Headers: Authorization",
          "Access-Control-Max-Age: 600"}},
        {"plain asked headers allowed as asked",
         echoing,
         request_from("http://app.test", " X-A, x_b "),
         {"Access-Control-Allow-Origin: http://app.test", "Vary: Origin",
          "Access-Control-Expose-Headers: Content-Disposition", "Access-Control-Allow-Methods: GET, POST",
          "Access-Control-Allow-Headers: X-A, x_b", "Access-Control-Max-Age: 600"}},
        {"odd asked headers get the default",
         echoing,
         request_from("http://app.test", "X-A\r\nEvil: 1"),
         {"Access-Control-Allow-Origin: http://app.test", "Vary: Origin",
          "Access-Control-Expose-Headers: Content-Disposition", "Access-Control-Allow-Methods: GET, POST",
          "Access-Control-Allow-Headers: Authorization", "Access-Control-Max-Age: 600"}},
    };
    for (const auto& c : cases) {
        Response base;
        base.status = 204;
        base.header("Content-Type", "text/plain");
        auto answer = preflight_answer(c.policy, c.request, base);
        // The base answer's status is kept whatever the policy decides.
        EXPECT_EQ(answer.status, 204) << c.name;
        std::vector<std::string> expected = {"Content-Type: text/plain"};  // the program's own headers stay first
        expected.insert(expected.end(), c.headers.begin(), c.headers.end());
        EXPECT_EQ(lines(answer.headers), expected) << c.name;
    }
}

TEST(CorsPolicy, WrappedHandlerAddsHeadersToEveryAnswer) {
    // with_cors wraps the inner handler so even its 404 carries CORS headers, placed after the
    // handler's own.
    Handler handler = with_cors(listed_policy(), [](Request&) { return Response::text(404, "no"); });
    auto from_app = request_from("http://app.test");
    auto answer = handler(from_app);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(lines(answer.headers),
              (std::vector<std::string>{"Content-Type: text/plain; charset=utf-8",
                                        "Access-Control-Allow-Origin: http://app.test", "Vary: Origin",
                                        "Access-Control-Expose-Headers: Content-Disposition"}));
    auto from_elsewhere = request_from("http://evil.test");
    // From a foreign origin only the handler's own Content-Type header remains.
    EXPECT_EQ(handler(from_elsewhere).headers.size(), 1u);
}

}  // namespace
}  // namespace lanterna::net
