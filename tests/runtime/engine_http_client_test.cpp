// The HTTP client the managers use against the engine and the sidecars: JSON calls, status errors, and the
// time-outs that keep a silent peer from stalling a caller.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/http_client.h"
#include "core/text.h"
#include "runtime/support/local_server.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

// Installs the routes the client tests talk to. /json echoes the Accept and Authorization headers
// it received, and /echo returns the request's Content-Type and raw body. /missing answers 404
// with no body, and /redirect points at /json. The handlers answer in JSON, so response_json can
// parse what the client sent. The tests check headers, bodies, error texts and the time-out, the
// last one against a raw socket instead of this server.
void client_routes(httplib::Server& server) {
    server.Get("/json", [](const httplib::Request& req, httplib::Response& res) {
        Json body = {{"accept", req.get_header_value("Accept")}, {"auth", req.get_header_value("Authorization")}};
        res.set_content(body.dump(), "application/json");
    });
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        Json body = {{"type", req.get_header_value("Content-Type")}, {"body", req.body}};
        res.set_content(body.dump(), "application/json");
    });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/json"); });
}

TEST(EngineHttpClientTest, JsonCallsCarryTheirHeadersAndBodies) {
    testing::LocalServer s(client_routes);
    auto get = json_get(s.url("/json"));
    // A password that holds a colon still gives one Basic header value, which is compared exactly
    // below.
    get.headers.emplace_back("Authorization", basic_auth_value("user", "pa:ss"));
    auto got = http_send_ok(get);
    ASSERT_TRUE(got.ok()) << got.error();
    auto body = response_json(*got);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ((*body)["accept"], "application/json");
    EXPECT_EQ((*body)["auth"], "Basic dXNlcjpwYTpzcw==");
    EXPECT_EQ(got->header("content-type"), "application/json");

    auto posted = http_send_ok(json_post(s.url("/echo"), Json{{"path", "/w"}, {"name", nullptr}}));
    ASSERT_TRUE(posted.ok()) << posted.error();
    // The echoed body is the client's own serialization: keys stay in the order given and a null
    // value is written as null.
    EXPECT_EQ(response_json(*posted)->at("body"), R"({"path":"/w","name":null})");
    EXPECT_EQ(response_json(*posted)->at("type"), "application/json");

    // empty_post sends no body, so the server sees an empty string.
    auto empty = http_send_ok(empty_post(s.url("/echo")));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(response_json(*empty)->at("body"), "");

    // The redirect is followed, and the Accept header still reaches /json.
    auto followed = http_send_ok(json_get(s.url("/redirect")));
    ASSERT_TRUE(followed.ok());
    EXPECT_EQ(response_json(*followed)->at("accept"), "application/json");
}

TEST(EngineHttpClientTest, ErrorStatusesAndTransportFailuresAreMessages) {
    testing::LocalServer s(client_routes);
    auto answered = http_send(json_get(s.url("/missing")));
    // http_send returns ok for any status; only http_send_ok turns the 404 into an error.
    ASSERT_TRUE(answered.ok()) << "any status is an answer";
    EXPECT_EQ(answered->status, 404);

    auto refused_status = http_send_ok(json_get(s.url("/missing")));
    ASSERT_FALSE(refused_status.ok());
    // The message names the status with its reason phrase and the full URL.
    EXPECT_EQ(refused_status.error(), "HTTP status 404 Not Found for url (" + s.url("/missing") + ")");

    // The port is read before the stop, so the request goes to a port where nothing listens any
    // more and fails in transport rather than on a status.
    int port = s.port;
    s.server.stop();
    auto refused = http_send(json_get("http://127.0.0.1:" + std::to_string(port) + "/json"));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(starts_with(refused.error(), "error sending request for url (http://127.0.0.1:")) << refused.error();

    // Built by hand with no server: a body that is not JSON makes response_json fail.
    HttpResponse not_json;
    not_json.body = "<html>";
    EXPECT_FALSE(response_json(not_json).ok());
}

TEST(EngineHttpClientTest, APeerThatAcceptsAndNeverAnswersEndsAtTheTimeOut) {
    // A listener whose backlog accepts the connection; nobody ever reads or answers.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind picks a free one, which getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // listen lets the kernel finish the handshake without any accept, so the client connects and
    // then waits for a reply that never comes.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    auto request = json_get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/health");
    // Bounds the wait; the error checked below must come from this time-out.
    request.timeout = 300ms;
    auto result = http_send(request);
    ::close(fd);
    ASSERT_FALSE(result.ok()) << "a silent peer must end in an error, not a hang";
    EXPECT_TRUE(starts_with(result.error(), "error sending request for url (")) << result.error();
    // The text is lower-cased so the match ignores how the error capitalises its words.
    EXPECT_NE(to_lower_ascii(result.error()).find("timed out"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace lanterna
