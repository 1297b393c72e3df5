// The native HTTP service against a local server: streaming chunk by chunk, bodies as bytes, statuses
// without a body, cancellation.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "core/encoding.h"
#include "shell/http_service.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

// An upstream whose streaming route sends one chunk per `release()` call, so a test can prove that a chunk
// reached the caller while the upstream was still holding the rest back.
class Upstream {
public:
    // The server binds to a free port and listens on its own thread. The constructor spins until
    // the server is running, so a test's first request cannot race the listener.
    Upstream() {
        server_.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Type", "text/event-stream");
            // httplib calls this provider again and again until it returns false or the sink is
            // done. Each call sends at most one frame.
            res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
                std::unique_lock lock(mutex_);
                // A frame is sent only after a release has outrun the frames already sent. For
                // example, two release() calls with one frame sent gives 2 > 1, so frame 2 goes
                // out. After 5 s without a release, the stream aborts.
                if (!cv_.wait_for(lock, 5s, [&] { return released_ > sent_ || closing_; })) return false;
                if (closing_) return false;
                ++sent_;
                std::string frame = "data: chunk-" + std::to_string(sent_) + "\n\n";
                // The lock is dropped before writing, so release() and the destructor are not
                // blocked while the sink pushes to a slow client.
                lock.unlock();
                if (!sink.write(frame.data(), frame.size())) {
                    // A failed write means the client's connection is gone. The cancellation tests
                    // poll this flag to prove the upstream side was closed.
                    disconnected_ = true;
                    return false;
                }
                // The stream ends after `total_` frames, which is 3 by default. Tests that call
                // set_total(1000) keep it open for as long as they need.
                if (sent_ == total_) sink.done();
                return true;
            });
        });
        server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Method", req.method);
            res.set_header("X-Test", req.get_header_value("X-Test"));
            res.set_content(req.body, "application/octet-stream");
        });
        server_.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Method", req.method);
            res.set_content(req.body, "application/octet-stream");
        });
        server_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // The status comes from the path, so "/status/204" answers 204. Only 200 gets a body,
            // which lets the no-body statuses be checked for empty delivery.
            res.status = std::stoi(req.matches[1]);
            if (res.status == 200) res.set_content("body", "text/plain");
        });
        // Large bodies as fast as the client takes them; remembers when a client stopped taking them.
        server_.Get(R"(/bytes/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::size_t size = std::stoull(req.matches[1]);
            res.set_content_provider(
                size, "application/octet-stream",
                [this](size_t offset, size_t length, httplib::DataSink& sink) {
                    // Each call writes at most 64 KiB of 'z' and ignores the offset. httplib keeps
                    // asking until the declared size has been sent.
                    std::string block(std::min<size_t>(length, 64 * 1024), 'z');
                    if (!sink.write(block.data(), block.size())) {
                        disconnected_ = true;
                        return false;
                    }
                    return true;
                },
                [this](bool success) {
                    if (!success) disconnected_ = true;
                });
        });
        // Every request that reaches this server is counted. The tests compare this count to prove
        // that refused requests never left the service.
        server_.set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests_; });
        server_.Get("/redirect",
                    [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/status/200"); });
        // The payload limit is raised to 64 MiB so the 900 KiB PUT echo is accepted.
        server_.set_payload_max_length(64 * 1024 * 1024);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // Setting `closing_` under the lock and notifying lets any provider parked in its wait return
    // false at once instead of after its 5 s timeout. Only then are stop() and join() called.
    ~Upstream() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        cv_.notify_all();
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void release() {
        std::lock_guard lock(mutex_);
        ++released_;
        cv_.notify_all();
    }
    // This sets how many frames /stream sends before ending. It must be called before the stream
    // request starts.
    void set_total(int total) { total_ = total; }
    bool disconnected() const { return disconnected_; }
    int requests() const { return requests_; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    // `released_` and `sent_` are both read and written under `mutex_`. Their difference is the
    // number of frames a provider may still send.
    int released_ = 0;
    int sent_ = 0;
    int total_ = 3;
    bool closing_ = false;
    // This flag is atomic because server threads set it while the test thread polls it.
    std::atomic<bool> disconnected_{false};
    std::atomic<int> requests_{0};
};

// A loopback port that nothing listens on: bound, read and closed again.
int unused_port() {
    // Binding to port 0 lets the kernel choose a loopback port. getsockname reads the choice back,
    // and closing the socket leaves nothing listening there.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&addr, sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, (sockaddr*)&addr, &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Collects what the service hands back, with waits that fail the test instead of hanging.
struct Collector {
    std::mutex mutex;
    std::condition_variable cv;
    // The status stays at -1 until the head callback runs. Tests use -1 as proof that no head was
    // ever delivered.
    int status = -1;
    HeaderList headers;
    std::vector<std::string> chunks;
    bool ended = false;
    std::optional<std::string> error;
    // Bytes are counted even when `keep_chunks` is false, so multi-megabyte transfers can be
    // measured without being stored.
    std::size_t delivered = 0;
    bool keep_chunks = true;

    // The three callbacks receive the head, each body chunk, and the end with an optional error.
    // `window` is passed through to the service, and the flow-control tests give it a byte count.
    HttpCallbacks callbacks(std::size_t window = 0) {
        return HttpCallbacks{
            [this](int s, const HeaderList& h) {
                std::lock_guard lock(mutex);
                status = s;
                headers = h;
                cv.notify_all();
            },
            [this](std::string c) {
                std::lock_guard lock(mutex);
                delivered += c.size();
                if (keep_chunks) chunks.push_back(std::move(c));
                cv.notify_all();
            },
            [this](std::optional<std::string> e) {
                std::lock_guard lock(mutex);
                ended = true;
                error = std::move(e);
                cv.notify_all();
            },
            window,
        };
    }
    // The predicate runs with `mutex` held, so it may read fields and call joined() directly. The
    // function returns false if `limit` passes first.
    bool wait(const std::function<bool()>& what, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, what);
    }
    // Callers of `wait` already hold the lock; everyone else uses `body`.
    std::string joined() const {
        std::string out;
        for (auto& c : chunks) out += c;
        return out;
    }
    std::string body() {
        std::lock_guard lock(mutex);
        return joined();
    }
    // This returns the first header whose name matches exactly, case included, or "" if none does.
    std::string header(const std::string& name) {
        std::lock_guard lock(mutex);
        for (auto& [k, v] : headers)
            if (k == name) return v;
        return "";
    }
};

TEST(HttpService, StreamsEachChunkBeforeTheUpstreamEnds) {
    Upstream upstream;
    HttpService service;
    Collector got;
    service.start(HttpRequestSpec{"GET", upstream.url("/stream"), {}, std::nullopt}, got.callbacks());

    ASSERT_TRUE(got.wait([&] { return got.status != -1; })) << "the head arrives before any body";
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header("Content-Type"), "text/event-stream");
    // Each round releases one frame and waits for it. Frames 1 and 2 must arrive while the stream
    // is still open, which proves delivery is not buffered until the end.
    for (int i = 1; i <= 3; ++i) {
        upstream.release();
        ASSERT_TRUE(got.wait([&] { return got.joined().find("chunk-" + std::to_string(i)) != std::string::npos; }))
            << "chunk " << i << " must arrive while the upstream still holds the rest";
        // The lock is taken only to read `ended` consistently with the callbacks.
        std::lock_guard lock(got.mutex);
        if (i < 3) {
            EXPECT_FALSE(got.ended) << "chunk " << i;
        }
    }
    ASSERT_TRUE(got.wait([&] { return got.ended; }));
    EXPECT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.body(), "data: chunk-1\n\ndata: chunk-2\n\ndata: chunk-3\n\n");
}

TEST(HttpService, SendsTheBodyAsBytesWithHeadersAndMethod) {
    Upstream upstream;
    HttpService service;
    // The length is given explicitly, so the embedded NUL does not cut the string short. The NUL,
    // the 0xff byte and the CRLF must all survive the round trip unchanged.
    std::string bytes("a\0b\xff\r\n", 6);
    std::string big(900 * 1024, 'x');
    for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{{"POST", bytes}, {"PUT", big}}) {
        Collector got;
        service.start(HttpRequestSpec{method, upstream.url("/echo"), {{"X-Test", "yes"}}, body}, got.callbacks());
        ASSERT_TRUE(got.wait([&] { return got.ended; }, 10000ms)) << method;
        EXPECT_FALSE(got.error) << method;
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.header("X-Method"), method);
        // EXPECT_TRUE is used instead of EXPECT_EQ so a failure prints only the two sizes and not
        // 900 KiB of body.
        EXPECT_TRUE(got.body() == body) << method << ": " << got.body().size() << " bytes back of " << body.size();
    }
}

// 204, 205 and 304 must end with no chunks at all. "*" accepts any body for 404. The redirect must
// be followed through to "/status/200" and its body.
TEST(HttpService, NoBodyStatusesAndRedirects) {
    Upstream upstream;
    HttpService service;
    struct Case {
        std::string path;
        int status;
        std::string body;
    } cases[] = {
        {"/status/204", 204, ""},  {"/status/205", 205, ""},     {"/status/304", 304, ""},
        {"/status/404", 404, "*"}, {"/status/200", 200, "body"}, {"/redirect", 200, "body"},
    };
    for (const auto& c : cases) {
        Collector got;
        service.start(HttpRequestSpec{"GET", upstream.url(c.path), {}, std::nullopt}, got.callbacks());
        ASSERT_TRUE(got.wait([&] { return got.ended; })) << c.path;
        EXPECT_FALSE(got.error) << c.path;
        EXPECT_EQ(got.status, c.status) << c.path;
        if (c.body == "*") continue;
        if (c.body.empty()) {
            std::lock_guard lock(got.mutex);
            EXPECT_TRUE(got.chunks.empty()) << c.path;
        } else {
            EXPECT_EQ(got.body(), c.body) << c.path;
        }
    }
}

TEST(HttpService, CancelEndsWithRequestCancelledAndClosesTheUpstream) {
    Upstream upstream;
    // With 1000 frames the stream never ends by itself, so only the cancel can end it.
    upstream.set_total(1000);
    HttpService service;
    Collector got;
    auto id = service.start(HttpRequestSpec{"GET", upstream.url("/stream"), {}, std::nullopt}, got.callbacks());
    upstream.release();
    ASSERT_TRUE(got.wait([&] { return !got.chunks.empty(); }));
    auto before = std::chrono::steady_clock::now();
    // The cancel arrives while the upstream is holding back the next frame. The 900 ms bound
    // checks that the end does not wait for another byte.
    service.cancel(id);
    ASSERT_TRUE(got.wait([&] { return got.ended; }, 2000ms)) << "a waiting stream ends at once, not at its next byte";
    EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
    EXPECT_EQ(got.error, std::optional<std::string>("Request cancelled"));
    // The request has already ended, so this call must not fire any callback again.
    service.cancel(id);  // a second cancel of an ended request is harmless
    upstream.release();
    // Each release wakes the upstream provider to write again. The write fails once the service
    // has closed the connection, which sets `disconnected()`.
    for (int i = 0; i < 100 && !upstream.disconnected(); ++i) {
        upstream.release();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(upstream.disconnected()) << "the upstream connection is closed";
}

TEST(HttpService, FailuresAndRefusedRequests) {
    HttpService service;
    Collector got;
    int port = unused_port();
    // Nothing listens on this port, so the request fails before any head is received.
    service.start(HttpRequestSpec{"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, std::nullopt},
                  got.callbacks());
    ASSERT_TRUE(got.wait([&] { return got.ended; }));
    ASSERT_TRUE(got.error);
    // rfind with position 0 equal to 0 means the error starts with the prefix.
    EXPECT_EQ(got.error->rfind("Failed to send request: ", 0), 0u) << *got.error;
    EXPECT_EQ(got.status, -1) << "no head for a request that never got an answer";

    // Each malformed field gets its own message. The CRLF inside a header value is refused rather
    // than passed upstream.
    struct Case {
        Json request;
        const char* error;
    } cases[] = {
        {Json{{"url", "file:///etc/passwd"}}, "Invalid HTTP request: only http and https URLs are allowed"},
        {Json{{"method", "GET"}}, "Invalid HTTP request: url must be a string"},
        {Json{{"url", "http://x/"}, {"headers", Json::array({Json::array({"a"})})}},
         "Invalid HTTP request: headers must be an array of pairs"},
        {Json{{"url", "http://x/"}, {"headers", Json::array({Json::array({"X-A", "1\r\nInjected: 1"})})}},
         "Invalid HTTP request: header X-A is malformed"},
        {Json{{"url", "http://x/"}, {"body", "***"}}, "Invalid HTTP request: body must be base64 text"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_http_request(c.request);
        ASSERT_FALSE(parsed.ok()) << c.request.dump();
        EXPECT_EQ(parsed.error(), c.error);
    }
    // A lowercase method is upper-cased, and the body is decoded from base64. Here "post" becomes
    // "POST" and the body becomes "hi".
    auto ok = parse_http_request(Json{{"method", "post"}, {"url", "https://x/"}, {"body", base64_encode("hi")}});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->method, "POST");
    EXPECT_EQ(ok->body, std::optional<std::string>("hi"));
}

TEST(HttpService, MethodMustBeAToken) {
    // Anything else would let a page write its own lines into the upstream request.
    struct Case {
        std::string method;
        bool ok;
    } cases[] = {
        {"GET", true},
        {"patch", true},
        {"PROPFIND", true},
        {"M-SEARCH", true},
        {"X_CUSTOM~1!", true},
        {"GET\r\nX-Injected: 1", false},
        {"GET\n", false},
        {"GET X", false},
        {"G\tET", false},
        {"(GET)", false},
        {"GET/1", false},
        {"G\xc3\x89T", false},
        {std::string("G\0T", 3), false},
    };
    Upstream upstream;
    HttpService service;
    for (const auto& c : cases) {
        auto parsed = parse_http_request(Json{{"method", c.method}, {"url", upstream.url("/status/204")}});
        EXPECT_EQ(parsed.ok(), c.ok) << ::testing::PrintToString(c.method);
        if (!c.ok) {
            EXPECT_EQ(parsed.error().rfind("Invalid HTTP method: \"", 0), 0u) << parsed.error();
            // The error quotes the method, but any CR or LF in it must appear escaped rather than
            // raw.
            EXPECT_EQ(parsed.error().find_first_of("\r\n"), std::string::npos)
                << "the message shows, not carries, breaks";
        }
        // The service itself refuses too, for callers that build the request without parsing it.
        Collector got;
        // The raw method goes straight to start(), which must refuse it itself and end without a
        // head.
        service.start(HttpRequestSpec{c.method, upstream.url("/status/204"), {}, std::nullopt}, got.callbacks());
        ASSERT_TRUE(got.wait([&] { return got.ended; })) << ::testing::PrintToString(c.method);
        if (c.ok) {
            EXPECT_FALSE(got.error) << ::testing::PrintToString(c.method) << ": " << got.error.value_or("");
        } else {
            ASSERT_TRUE(got.error);
            EXPECT_EQ(got.error->rfind("Invalid HTTP method: ", 0), 0u) << *got.error;
            EXPECT_EQ(got.status, -1);
        }
    }
    // Five cases are valid, so exactly five requests may reach the upstream's logger count.
    int good = 0;
    for (const auto& c : cases) good += c.ok;
    EXPECT_EQ(upstream.requests(), good) << "a refused method never reaches the upstream";
}

TEST(HttpService, RequestBodyLimit) {
    const std::string limit_text = "Invalid HTTP request: body is larger than the 64 MB limit";
    // A body of exactly kMaxRequestBody bytes passes, and a body one byte longer is refused.
    std::string at_limit(kMaxRequestBody, 'b');
    EXPECT_TRUE(validate_http_request(HttpRequestSpec{"POST", "http://x/", {}, at_limit}).ok());
    at_limit.push_back('b');
    auto over = validate_http_request(HttpRequestSpec{"POST", "http://x/", {}, at_limit});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), limit_text);

    // The page's base64 form is refused before it is decoded.
    std::string text = base64_encode(at_limit);
    // The decoded bytes are released before parsing, so only the base64 text is held. The parser
    // must refuse the text by its length before decoding it.
    at_limit.clear();
    at_limit.shrink_to_fit();
    auto parsed = parse_http_request(Json{{"method", "POST"}, {"url", "http://x/"}, {"body", std::move(text)}});
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), limit_text);

    Upstream upstream;
    HttpService service;
    Collector got;
    // start() applies the same limit. The request ends with the same message, and the upstream
    // counts zero requests.
    service.start(HttpRequestSpec{"PUT", upstream.url("/echo"), {}, std::string(kMaxRequestBody + 1, 'c')},
                  got.callbacks());
    ASSERT_TRUE(got.wait([&] { return got.ended; }));
    EXPECT_EQ(got.error, std::optional<std::string>(limit_text));
    EXPECT_EQ(upstream.requests(), 0);
}

TEST(HttpService, SlowConsumerPausesTheTransferInsteadOfQueueing) {
    Upstream upstream;
    HttpService service;
    Collector got;
    // Chunks are only counted and not kept, because this body is 64 MiB.
    got.keep_chunks = false;
    constexpr std::size_t kSize = 64u * 1024 * 1024;
    constexpr std::size_t kWindow = 1024 * 1024;
    auto id = service.start(HttpRequestSpec{"GET", upstream.url("/bytes/" + std::to_string(kSize)), {}, std::nullopt},
                            got.callbacks(kWindow));
    ASSERT_TRUE(got.wait([&] { return got.delivered >= kWindow; }));
    // The consumer takes nothing: delivery stops near the window, not at the body's 64 MB.
    std::this_thread::sleep_for(500ms);
    {
        std::lock_guard lock(got.mutex);
        // The slack allows for whatever the service has already read when the window fills. With a
        // 1 MiB window the ceiling is 1.5 MiB, far below 64 MiB.
        EXPECT_LE(got.delivered, kWindow + 512 * 1024) << "bytes handed over without being consumed";
        EXPECT_FALSE(got.ended);
    }
    // Consuming lets the rest through, all of it.
    std::size_t acked = 0;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        std::size_t delivered;
        bool ended;
        {
            std::lock_guard lock(got.mutex);
            delivered = got.delivered;
            ended = got.ended;
        }
        if (ended) break;
        // Each pass acknowledges only the bytes delivered since the last acknowledgement. For
        // example, if 1,048,576 bytes have been delivered and 0 acknowledged, this reports
        // 1,048,576 and the window reopens.
        service.consumed(id, delivered - acked);
        acked = delivered;
        std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(got.mutex);
    ASSERT_TRUE(got.ended);
    EXPECT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.delivered, kSize);
}

TEST(HttpService, CancellingAPausedTransferClosesTheUpstream) {
    Upstream upstream;
    HttpService service;
    Collector got;
    got.keep_chunks = false;
    auto id = service.start(HttpRequestSpec{"GET", upstream.url("/bytes/268435456"), {}, std::nullopt},
                            got.callbacks(256 * 1024));
    ASSERT_TRUE(got.wait([&] { return got.delivered > 0; }));
    std::this_thread::sleep_for(200ms);  // paused by now
    service.cancel(id);
    ASSERT_TRUE(got.wait([&] { return got.ended; }, 2000ms));
    EXPECT_EQ(got.error, std::optional<std::string>("Request cancelled"));
    for (int i = 0; i < 100 && !upstream.disconnected(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(upstream.disconnected()) << "the upstream connection is closed";
    // The worker forgets the transfer just after its end callback returns.
    for (int i = 0; i < 100 && service.active() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(service.active(), 0u);
}

TEST(HttpService, RequestsBeyondTheRunningLimitWaitTheirTurn) {
    Upstream upstream;
    upstream.set_total(1000);
    // The service is built with a limit of one running transfer.
    HttpService service(1);
    Collector stream, next;
    auto first = service.start(HttpRequestSpec{"GET", upstream.url("/stream"), {}, std::nullopt}, stream.callbacks());
    ASSERT_TRUE(stream.wait([&] { return stream.status != -1; }));
    service.start(HttpRequestSpec{"GET", upstream.url("/status/200"), {}, std::nullopt}, next.callbacks());
    EXPECT_FALSE(next.wait([&] { return next.ended; }, 300ms)) << "the one slot is taken";
    // active() counts the waiting request as well as the running one.
    EXPECT_EQ(service.active(), 2u);
    // Cancelling the stream frees the single slot, and only then does the queued request run to
    // its end.
    service.cancel(first);
    ASSERT_TRUE(next.wait([&] { return next.ended; }));
    EXPECT_FALSE(next.error);
    EXPECT_EQ(next.body(), "body");
}

}  // namespace
}  // namespace lanterna
