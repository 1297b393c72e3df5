// The headless bridge over real HTTP: token and host checks, command answers and their statuses, the event
// stream, the relayed HTTP service, and the static interface.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "commands/registry.h"
#include "core/encoding.h"
#include "core/events.h"
#include "shell/bridge_server.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "test-token-0123456789";

// test_echo needs a string "name" and returns a TRY error without one. test_emit sends an event
// named by its argument. test_async is registered for async dispatch and answers 42.
Registry test_registry() {
    Registry r;
    r.add("test_echo", [](const CommandContext& c) -> Result<Json> {
        TRY(auto name, c.args.string("name"));
        return Json{{"hello", name}};
    });
    r.add("test_fail", [](const CommandContext&) -> Result<Json> { return make_error("Failed to do it: boom"); });
    r.add("test_emit", [](const CommandContext& c) -> Result<Json> {
        TRY(auto name, c.args.string("name"));
        emit_event(name, Json{{"from", "native"}});
        return Json(nullptr);
    });
    r.add(
        "test_async", [](const CommandContext&) -> Result<Json> { return Json(42); }, Dispatch::Async);
    return r;
}

int unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The function returns 0 when binding or reading the port fails. The relay test asserts a
    // non-zero port before using it.
    const bool bound = bind(fd, (sockaddr*)&addr, sizeof addr) == 0 && getsockname(fd, (sockaddr*)&addr, &len) == 0;
    close(fd);
    return bound ? ntohs(addr.sin_port) : 0;
}

class ServeBridge : public ::testing::Test {
protected:
    void SetUp() override {
        // The exit callback only records the code, so process.exit can be observed without ending
        // the test. start(0) returns the port the server actually bound.
        server = std::make_unique<BridgeServer>(registry, AppState{}, kToken, [this](int code) { exit_code = code; });
        auto bound = server->start(0);
        ASSERT_TRUE(bound.ok()) << bound.error();
        port = *bound;
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        // A 10 s read timeout makes a stalled stream fail the test instead of hanging it.
        c.set_read_timeout(10, 0);
        return c;
    }
    static httplib::Headers auth(const std::string& value = std::string("Bearer ") + kToken) {
        return {{"Authorization", value}};
    }

    Registry registry = test_registry();
    std::unique_ptr<BridgeServer> server;
    std::uint16_t port = 0;
    // `exit_code` stays at -1 until the exit callback runs. It is atomic because the callback runs
    // on a server thread.
    std::atomic<int> exit_code{-1};
};

TEST_F(ServeBridge, EveryBridgeRouteNeedsTheToken) {
    const char* routes[] = {"/ipc/test_echo", "/ipc-shell/window.show", "/ipc-http"};
    // The refused values are: no header, a wrong token, the Basic scheme, the token missing its
    // last character, and the scheme in lowercase. Each must give 401.
    const char* bad[] = {nullptr, "Bearer wrong", "Basic dGVzdA==", "Bearer test-token-012345678",
                         "bearer test-token-0123456789"};
    auto c = client();
    for (const char* route : routes) {
        for (const char* value : bad) {
            auto res =
                value ? c.Post(route, auth(value), "{}", "application/json") : c.Post(route, "{}", "application/json");
            ASSERT_TRUE(res) << route;
            EXPECT_EQ(res->status, 401) << route << " with " << (value ? value : "no header");
            // Refused answers carry no CORS header either.
            EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
        }
    }
    auto events = c.Get("/ipc/events");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 401);
}

TEST_F(ServeBridge, ForeignHostsAndOriginsAreRefused) {
    auto c = client();
    // A Host header naming another site is refused even on the static page, before any token is
    // involved.
    auto rebound = c.Get("/", {{"Host", "evil.example:" + std::to_string(port)}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
    httplib::Headers foreign = auth();
    foreign.emplace("Origin", "http://evil.example");
    // A foreign Origin is refused with 403 even though the token is valid. The server's own origin
    // is accepted.
    auto res = c.Post("/ipc/test_echo", foreign, R"({"name":"x"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    httplib::Headers own = auth();
    own.emplace("Origin", "http://127.0.0.1:" + std::to_string(port));
    res = c.Post("/ipc/test_echo", own, R"({"name":"x"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(ServeBridge, CommandAnswersAndErrorStatuses) {
    struct Case {
        const char* path;
        const char* body;
        int status;
        Json answer;
    } cases[] = {
        {"/ipc/test_echo", R"({"name":"Lan"})", 200, Json{{"hello", "Lan"}}},
        {"/ipc/test_async", "", 200, Json(42)},
        {"/ipc/test_fail", "{}", 500, Json{{"error", "Failed to do it: boom"}}},
        {"/ipc/nope", "{}", 400, Json{{"error", "Command nope not found"}}},
        {"/ipc/test_echo", "{}", 400, nullptr},  // invalid args: the reader's own message
        {"/ipc/test_echo", "{not json", 400, nullptr},
        {"/ipc/test_echo", "[1]", 400, Json{{"error", "Invalid arguments: expected a JSON object"}}},
        {"/ipc-shell/window.show", "{}", 200, nullptr},
        {"/ipc-shell/dialog.open_folder", "{}", 200, nullptr},
        {"/ipc-shell/deeplink.get_current", "{}", 200, nullptr},
        {"/ipc-shell/opener.reveal", R"({"path":"  "})", 500, Json{{"error", "Path is required."}}},
        {"/ipc-shell/opener.open_url", R"({"url":"file:///etc/passwd"})", 500,
         Json{{"error", "Failed to open URL: only http, https, mailto and tel links open"}}},
        {"/ipc-shell/nope", "{}", 400, Json{{"error", "Unknown shell service: nope"}}},
    };
    auto c = client();
    for (const auto& k : cases) {
        auto res = c.Post(k.path, auth(), k.body, "application/json");
        ASSERT_TRUE(res) << k.path;
        EXPECT_EQ(res->status, k.status) << k.path << " " << k.body << " -> " << res->body;
        auto parsed = parse_json(res->body);
        ASSERT_TRUE(parsed.ok()) << res->body;
        // When a case expects a failure but gives no exact answer, only an "error" key is
        // required, because the argument reader words its own message.
        if (k.status != 200 && k.answer.is_null()) {
            EXPECT_TRUE(parsed->contains("error")) << res->body;
            continue;
        }
        EXPECT_EQ(*parsed, k.answer) << k.path;
    }
}

// The page asks where the account service runs through a shell service, so the build record stays as it is.
TEST_F(ServeBridge, AccountOriginIsNamedOnlyWhenMoved) {
    struct Case {
        const char* env;
        Json expected;
    } cases[] = {{nullptr, nullptr},
                 {"  ", nullptr},
                 {" http://127.0.0.1:5123// ", "http://127.0.0.1:5123"},
                 // Passed on as given: the page refuses what is not an http(s) origin, in its own words.
                 {"ftp://example.com", "ftp://example.com"}};
    auto c = client();
    for (const auto& k : cases) {
        if (k.env)
            ::setenv("LANTERNA_ACCOUNT_ORIGIN", k.env, 1);
        else
            ::unsetenv("LANTERNA_ACCOUNT_ORIGIN");
        auto res = c.Post("/ipc-shell/config.account_origin", auth(), "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        auto parsed = parse_json(res->body);
        ASSERT_TRUE(parsed.ok()) << res->body;
        EXPECT_EQ(*parsed, k.expected) << (k.env ? k.env : "unset");
    }
    ::unsetenv("LANTERNA_ACCOUNT_ORIGIN");
}

TEST_F(ServeBridge, ProcessExitReachesTheOwner) {
    auto res = client().Post("/ipc-shell/process.exit", auth(), R"({"code":3})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The callback has already run by the time the answer returns, so the code can be read right
    // away.
    EXPECT_EQ(exit_code.load(), 3);
}

TEST_F(ServeBridge, EventsArriveAsServerSentEvents) {
    std::mutex mutex;
    std::condition_variable cv;
    std::string received;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        auto c = client();
        c.Get("/ipc/events", auth(), [&](const char* data, size_t len) {
            std::lock_guard lock(mutex);
            received.append(data, len);
            cv.notify_all();
            // Returning false ends the stream, but only when a new chunk arrives after `stop` is
            // set.
            return !stop.load();
        });
    });
    {
        std::unique_lock lock(mutex);
        // Waiting for the ": connected" comment ensures the subscription exists before anything is
        // emitted, so no event is missed.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return received.find(": connected") != std::string::npos; }));
    }
    auto res = client().Post("/ipc/test_emit", auth(), R"({"name":"lanterna:deep-link-native"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Events emitted directly in native code and events emitted through a command arrive the same
    // way, as "event: name" followed by one "data:" line. UTF-8 text stays unescaped.
    emit_event("lanterna://sandbox-create-progress", Json{{"runId", "r1"}, {"message", "héllo"}});
    {
        std::unique_lock lock(mutex);
        bool got = cv.wait_for(lock, 5s, [&] { return received.find("sandbox-create-progress") != std::string::npos; });
        EXPECT_TRUE(got) << received;
        EXPECT_NE(received.find("event: lanterna:deep-link-native\ndata: {\"from\":\"native\"}\n\n"), std::string::npos)
            << received;
        EXPECT_NE(received.find(
                      "event: lanterna://sandbox-create-progress\ndata: {\"runId\":\"r1\",\"message\":\"héllo\"}\n\n"),
                  std::string::npos)
            << received;
    }
    stop = true;
    // The extra event wakes the receiver once more so it sees `stop` and returns false. Otherwise
    // join() would wait for the stream to time out.
    emit_event("wake", Json(nullptr));
    reader.join();
}

// Upstream for the relay: sends one frame per release, so arrival before the end is observable.
class SlowUpstream {
public:
    SlowUpstream() {
        server_.Get("/sse", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
                std::unique_lock lock(mutex_);
                // A frame is sent only when a release has outrun the frames already sent. A 5 s
                // wait with no release, or closing, ends the stream.
                if (!cv_.wait_for(lock, 5s, [&] { return released_ > sent_ || closing_; }) || closing_) return false;
                ++sent_;
                std::string frame = "data: " + std::to_string(sent_) + "\n\n";
                lock.unlock();
                if (!sink.write(frame.data(), frame.size())) {
                    gone_ = true;
                    return false;
                }
                // The stream ends after the second frame, so the relay's request completes after
                // two releases.
                if (sent_ == 2) sink.done();
                return true;
            });
        });
        server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~SlowUpstream() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        cv_.notify_all();
        server_.stop();
        thread_.join();
    }
    void release() {
        std::lock_guard lock(mutex_);
        ++released_;
        cv_.notify_all();
    }
    std::string url(const char* path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    int released_ = 0, sent_ = 0;
    bool closing_ = false;
    std::atomic<bool> gone_{false};
};

TEST_F(ServeBridge, RelayedRequestStreamsChunksAsTheyArrive) {
    SlowUpstream upstream;
    std::mutex mutex;
    std::condition_variable cv;
    std::string body;
    std::string status_header, headers_header;
    std::thread reader([&] {
        auto c = client();
        // The upstream request is described as JSON in the POST body. The relay puts the upstream
        // status and headers into x-lanterna-status and x-lanterna-headers and streams the
        // upstream body as its own.
        Json request{{"method", "GET"}, {"url", upstream.url("/sse")}, {"headers", Json::array()}, {"body", nullptr}};
        httplib::Request req;
        req.method = "POST";
        req.path = "/ipc-http";
        req.headers = auth();
        req.body = request.dump();
        req.set_header("Content-Type", "application/json");
        req.response_handler = [&](const httplib::Response& res) {
            std::lock_guard lock(mutex);
            status_header = res.get_header_value("x-lanterna-status");
            headers_header = res.get_header_value("x-lanterna-headers");
            return true;
        };
        req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
            std::lock_guard lock(mutex);
            body.append(data, len);
            cv.notify_all();
            return true;
        };
        // send() returns only when the relayed stream ends, which is after the second frame.
        c.send(req);
    });
    upstream.release();
    {
        std::unique_lock lock(mutex);
        // The body must be exactly the first frame while the second is still held upstream, which
        // proves the relay does not buffer.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return body == "data: 1\n\n"; }))
            << "the first frame must arrive while the upstream holds the second: " << body;
        EXPECT_EQ(status_header, "200");
        EXPECT_NE(headers_header.find("text/event-stream"), std::string::npos) << headers_header;
    }
    upstream.release();
    reader.join();
    EXPECT_EQ(body, "data: 1\n\ndata: 2\n\n");

    auto c = client();
    auto empty = c.Post("/ipc-http", auth(), Json{{"url", upstream.url("/empty")}}.dump(), "application/json");
    ASSERT_TRUE(empty);
    // The relay itself answers 200 and carries the upstream's 204 only in x-lanterna-status, with
    // an empty body.
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->get_header_value("x-lanterna-status"), "204");
    EXPECT_EQ(empty->body, "");

    auto refused = c.Post("/ipc-http", auth(), Json{{"url", "file:///etc/passwd"}}.dump(), "application/json");
    ASSERT_TRUE(refused);
    // An invalid request is refused with 400 before anything is sent. An unreachable upstream
    // gives 502 with the service's error text.
    EXPECT_EQ(refused->status, 400);
    int closed_port = unused_port();
    ASSERT_NE(closed_port, 0);
    auto unreachable =
        c.Post("/ipc-http", auth(), Json{{"url", "http://127.0.0.1:" + std::to_string(closed_port) + "/"}}.dump(),
               "application/json");
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(unreachable->status, 502);
    EXPECT_NE(unreachable->body.find("Failed to send request"), std::string::npos) << unreachable->body;
}

TEST_F(ServeBridge, StaticInterfaceNeedsNoTokenAndCarriesTheCsp) {
    auto c = client();
    // Application paths without a file behind them still return HTML, without a token, and each
    // answer carries a CSP that allows only the page's own scripts and no eval.
    for (const char* path : {"/", "/settings/general", "/session/abc"}) {
        auto res = c.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
        auto csp = res->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
        EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    }
    auto missing = c.Get("/nothing-here.js");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    auto preflight =
        c.Options("/ipc/test_echo", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
    ASSERT_TRUE(preflight);
    EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
}

}  // namespace
}  // namespace lanterna
