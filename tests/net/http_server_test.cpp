// The server layer under hostile and ordinary clients, over real loopback sockets: every limit answered with its
// status and the connection closed, nothing after a refusal parsed as a request, slow clients and floods not
// starving or bloating the server, streamed answers, the connection cap and shutdown with work in flight.
#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/raw_client.h"

namespace lanterna::net {
namespace {

using Clock = std::chrono::steady_clock;
using testing::body_of;
using testing::RawClient;
using testing::resident_bytes;
using testing::status_of;
using testing::Trickle;

// Extra header lines must each end in CRLF. The final CRLF appended here closes the head.
std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// Route options with blocking turned off, used below for handlers that return at once without
// waiting.
RouteOptions on_io_thread() {
    RouteOptions o;
    o.blocking = false;
    return o;
}

// A per-route body limit. /big uses 64 KiB while small_limits caps the server at 1000 bytes, and
// the 5000-byte upload later shows the route's limit wins.
RouteOptions body_up_to(std::uint64_t bytes) {
    RouteOptions o;
    o.max_body = bytes;
    return o;
}

// A latch handlers can wait on, released by the test.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void wait() {
        std::unique_lock lock(mutex);
        ++waiting;
        // Wakes a wait_for_waiters caller so it can recheck the count.
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    bool wait_for_waiters(int n) {
        std::unique_lock lock(mutex);
        // Gives up after 5 s and returns false, so an ASSERT fails instead of the test hanging.
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        // Once opened the gate stays open, so any later wait returns at once.
        open = true;
        cv.notify_all();
    }
};

class ServerTest : public ::testing::Test {
protected:
    // The routes overlap on purpose (/files/ prefix, /files/index exact, /files/{name}/meta
    // pattern) so that RoutesMethodsAndRequestParts can check which kind of route wins.
    void start(ServerOptions options = {}) {
        server = std::make_unique<HttpServer>(std::move(options));
        server->route("GET", "/hello", [](Request& req) {
            std::string who = req.query_param("who").value_or("world");
            return Response::text(200, "hello " + who);
        });
        server->route("POST", "/echo", [](Request& req) { return Response::text(200, req.body); });
        server->route(
            "POST", "/big", [](Request& req) { return Response::text(200, std::to_string(req.body.size())); },
            body_up_to(64 * 1024));
        server->route_prefix(
            "GET", "/files/", [](Request& req) { return Response::text(200, "file:" + req.rest); }, on_io_thread());
        server->route("GET", "/files/index", [](Request&) { return Response::text(200, "index"); });
        // `{*}` takes the rest of the path, slashes included, while `{id}` takes one segment. They
        // arrive in order in params.
        server->route_pattern("GET", "/w/{id}/opencode/{*}", [](Request& req) {
            return Response::text(200, req.params.at(0) + "|" + req.params.at(1));
        });
        server->route_pattern("GET", "/files/{name}/meta",
                              [](Request& req) { return Response::text(200, "meta:" + req.params.at(0)); });
        server->route("GET", "/w/fixed/opencode/x", [](Request&) { return Response::text(200, "exact"); });
        // Counts requests that reach the handler. NothingAfterARefusalIsReadAsARequest relies on
        // it staying at zero.
        server->route("GET", "/secret", [this](Request&) {
            ++secret_hits;
            return Response::text(200, "secret");
        });
        // The guard runs before the route. /secret without `authorization: yes` is answered 401
        // and never reaches the handler.
        server->set_guard([](const Request& req) -> std::optional<Response> {
            if (req.path == "/secret" && req.header("authorization") != "yes")
                return Response::text(401, "Unauthorized").header("WWW-Authenticate", "Bearer");
            return std::nullopt;
        });
        add_routes();
        auto bound = server->listen("127.0.0.1", 0);
        ASSERT_TRUE(bound.ok()) << bound.error();
        port = *bound;
    }
    virtual void add_routes() {}
    // Stopping here ends server threads before fixture members such as secret_hits, which a
    // handler captures through `this`, are destroyed.
    void TearDown() override {
        if (server) server->stop();
    }

    // The cases below are sized against these limits: a 256-byte request line, 1024 header bytes,
    // 10 headers and a 1000-byte body.
    static Limits small_limits() {
        Limits l;
        l.max_request_line = 256;
        l.max_header_bytes = 1024;
        l.max_header_count = 10;
        l.max_body = 1000;
        return l;
    }

    std::unique_ptr<HttpServer> server;
    std::uint16_t port = 0;
    std::atomic<int> secret_hits{0};
};

TEST_F(ServerTest, RoutesMethodsAndRequestParts) {
    start();
    struct Case {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {get("/hello"), 200, "hello world"},
        {get("/hello?who=a%20b+c"), 200, "hello a b c"},
        {get("/files/a%2Fb.txt"), 200, "file:a/b.txt"},  // paths are percent-decoded
        {get("/files/index"), 200, "index"},             // exact beats prefix
        // Pattern routes: parameters from the raw path, each decoded on its own; the query is left out.
        {get("/w/ab/opencode/session/1"), 200, "ab|session/1"},
        {get("/w/a%2Fb/opencode/x%20y?q=1"), 200, "a/b|x y"},
        {get("/w/fixed/opencode/x"), 200, "exact"},  // exact beats pattern
        {get("/files/doc/meta"), 200, "meta:doc"},   // pattern beats prefix
        {get("/files/doc/other"), 200, "file:doc/other"},
        {get("/w/ab/opencode"), 404, ""},
        {"POST /w/ab/opencode/x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 404, ""},
        {get("/nothing"), 404, ""},
        {"PUT /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 404, ""},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde", 200, "abcde"},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
         "abcde"},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nok", 200, "ok"},
    };
    // All on one keep-alive connection: each answer must leave the connection ready for the next request.
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    // All cases share one connection, so a misframed answer or body would shift every later
    // comparison.
    for (const auto& k : cases) {
        ASSERT_TRUE(c.send(k.request));
        std::string answer = c.read_response();
        // The Expect: 100-continue case gets an interim answer first, and the final one is read
        // after it.
        if (answer.find("100 Continue") != std::string::npos) answer = c.read_response();
        EXPECT_EQ(status_of(answer), k.status) << k.request << "\n-> " << answer;
        EXPECT_EQ(body_of(answer), k.body) << k.request;
    }
    // HEAD is the GET route without its body.
    ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The HEAD answer declares Content-Length: 11, the length of "hello world", but sends no body.
    // A length-driven read would wait for 11 bytes, so this reads for a fixed time instead.
    std::string head = c.read_all(std::chrono::milliseconds(300));  // a head with a length but no body follows
    EXPECT_EQ(status_of(head), 200);
    EXPECT_NE(head.find("Content-Length: 11"), std::string::npos) << head;
    EXPECT_EQ(body_of(head), "");
}

TEST_F(ServerTest, EachLimitIsAnsweredWithItsStatusAndTheConnectionCloses) {
    ServerOptions options;
    options.limits = small_limits();
    start(options);
    std::string many_headers;
    // 11 extra headers plus Host make 12, above the limit of 10.
    for (int i = 0; i < 11; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"request line without end", "GET /" + std::string(2000, 'a'), 414},
        {"request line too long", get("/" + std::string(300, 'a')), 414},
        {"header bytes", get("/hello", "X-Big: " + std::string(1100, 'b') + "\r\n"), 431},
        {"header lines without end", get("/hello", "X-Big: " + std::string(5000, 'b')), 431},
        {"header count", get("/hello", many_headers), 431},
        {"declared body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n", 413},
        {"chunked body",
         "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') +
             "\r\n",
         413},
        {"route's own body limit", "POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 70000\r\n\r\n", 413},
        {"garbage", "NOT HTTP\r\n\r\n", 400},
        {"bad content length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
    };
    // A fresh connection per case, since each refusal closes its connection.
    for (const auto& k : cases) {
        RawClient c(port);
        ASSERT_TRUE(c.connected());
        c.send(k.request);
        bool eof = false;
        // Reads until the server closes or 5 s pass. `eof` records whether the close happened.
        std::string answer = c.read_all(std::chrono::milliseconds(5000), &eof);
        EXPECT_EQ(status_of(answer), k.status) << k.name << ": " << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << k.name;
        EXPECT_TRUE(eof) << k.name << ": the connection must close";
    }
    // Within the limits all is well, including a route that allows more.
    RawClient c(port);
    // 5000 bytes exceeds the server's 1000 but fits /big's own 64 KiB.
    c.send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'y'));
    std::string answer = c.read_response();
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_EQ(body_of(answer), "5000");
}

TEST_F(ServerTest, LinesArrivingInPiecesAreJudgedAsRequestLineOrHeader) {
    ServerOptions options;
    options.limits = small_limits();  // request line 256, head 1024
    start(options);
    // 600 bytes is over the 256-byte request-line limit but under the 1024-byte head limit. A
    // split header line must therefore be judged as a header, not as a request line.
    const std::string long_value(600, 'b');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // each sent in its own read
        int status;
    } cases[] = {
        {"long header line within the head limit",
         {"GET /hello HTTP/1.1\r\n", "X-Long: " + long_value.substr(0, 300),
          long_value.substr(300) + "\r\nHost: t\r\n\r\n"},
         200},
        {"header line beyond the head limit", {"GET /hello HTTP/1.1\r\n", "X-Long: " + long_value, long_value}, 431},
        {"request line beyond its limit", {"GET /" + long_value.substr(0, 200), long_value}, 414},
    };
    for (const auto& k : cases) {
        RawClient c(port);
        for (const auto& piece : k.pieces) {
            c.send(piece);
            // The pause makes it likely that each piece arrives in its own read.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::string answer = c.read_response(std::chrono::milliseconds(3000));
        EXPECT_EQ(status_of(answer), k.status) << k.name << ": " << answer;
    }
}

TEST_F(ServerTest, SlowBodiesAreCutOffAndGiveWayToOrdinaryRequests) {
    ServerOptions options;
    // All 16 places go to slow clients. Each sends one byte every 100 ms, about 10 bytes a second,
    // far under the 1000 bytes a second required over a 2 s window.
    options.limits.max_connections = 16;
    options.limits.min_body_rate = 1000;
    options.limits.body_rate_window = std::chrono::seconds(2);
    options.linger = std::chrono::milliseconds(200);
    start(options);

    // Every place taken by a body declared at 60 kB and sent at 10 bytes a second.
    Trickle slow(port, 16, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 60000\r\n\r\n",
                 std::chrono::milliseconds(100), [](int) { return std::string("x"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // old enough to have shown their pace

    // An upload at a fair pace goes on beside them and is not the one pushed out.
    std::string steady_answer;
    // 6000 bytes in ten 600-byte sends 200 ms apart is about 3000 bytes a second, above the
    // required rate.
    std::thread steady([&] {
        RawClient c(port);
        c.send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 6000\r\n\r\n");
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            c.send(std::string(600, 'y'));
        }
        steady_answer = c.read_response(std::chrono::milliseconds(3000));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // With every place taken, each of these requests must get in by displacing a slow client and
    // be answered within 1 s.
    for (int i = 0; i < 3; ++i) {
        RawClient c(port);
        auto t0 = Clock::now();
        c.send(get("/hello"));
        std::string answer = c.read_response(std::chrono::milliseconds(2000));
        EXPECT_EQ(status_of(answer), 200) << "attempt " << i << ": " << answer;
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1)) << "attempt " << i;
    }
    steady.join();
    EXPECT_EQ(status_of(steady_answer), 200) << steady_answer;
    EXPECT_EQ(body_of(steady_answer), "6000");

    // The slow ones were closed to make room or answered 408 at the end of their first window.
    int timed_out = 0;
    // A slow client closed to make room reads nothing. One cut off by the rate check reads a 408.
    for (const auto& s : slow.clients()) {
        bool eof = false;
        std::string answer = s->read_all(std::chrono::milliseconds(3000), &eof);
        EXPECT_TRUE(eof);
        if (!answer.empty()) {
            EXPECT_EQ(status_of(answer), 408) << answer;
            ++timed_out;
        }
    }
    EXPECT_GE(timed_out, 8);
}

TEST_F(ServerTest, TimeoutsAnswer408OrCloseQuietly) {
    ServerOptions options;
    // All three timeouts are 300 ms, so every case should close well inside the 4 s bound checked
    // below.
    options.limits.header_timeout = std::chrono::milliseconds(300);
    options.limits.body_timeout = std::chrono::milliseconds(300);
    options.limits.idle_timeout = std::chrono::milliseconds(300);
    start(options);
    struct Case {
        const char* name;
        std::string request;
        int status;  // 0: closed without an answer
    } cases[] = {
        {"head never ends", "GET /hello HTTP/1.1\r\nHost: t\r\n", 408},
        {"body never ends", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly some", 408},
        {"nothing sent", "", 0},
    };
    for (const auto& k : cases) {
        RawClient c(port);
        // An empty request only connects. That connection must be closed without any bytes being
        // sent.
        if (!k.request.empty()) c.send(k.request);
        bool eof = false;
        auto t0 = Clock::now();
        std::string answer = c.read_all(std::chrono::milliseconds(5000), &eof);
        EXPECT_TRUE(eof) << k.name;
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4)) << k.name;
        if (k.status) {
            EXPECT_EQ(status_of(answer), k.status) << k.name << ": " << answer;
        } else {
            EXPECT_EQ(answer, "") << k.name;
        }
    }
    // A kept-alive connection that goes quiet after an answer is closed without another word.
    RawClient c(port);
    c.send(get("/hello"));
    EXPECT_EQ(status_of(c.read_response()), 200);
    bool eof = false;
    // After a complete answer, the idle timeout closes the connection silently.
    EXPECT_EQ(c.read_all(std::chrono::milliseconds(5000), &eof), "");
    EXPECT_TRUE(eof);
}

TEST_F(ServerTest, NothingAfterARefusalIsReadAsARequest) {
    ServerOptions options;
    options.limits = small_limits();
    start(options);
    // The smuggled request is valid and authorised: if the server read it, /secret would be hit.
    std::string smuggled = get("/secret", "authorization: yes\r\n");
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"refused by the guard",
         "POST /secret HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
             smuggled,
         401},
        {"no such route",
         "POST /nothing HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
             smuggled,
         404},
        {"body too large", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + smuggled, 413},
        {"head too large", get("/hello", "X-Big: " + std::string(1100, 'b') + "\r\n") + smuggled, 431},
    };
    // A refused request with a body is not skipped over. The connection closes instead, so the
    // smuggled bytes are never read.
    for (const auto& k : cases) {
        RawClient c(port);
        c.send(k.request);
        bool eof = false;
        std::string answer = c.read_all(std::chrono::milliseconds(5000), &eof);
        EXPECT_EQ(status_of(answer), k.status) << k.name << ": " << answer;
        EXPECT_EQ(answer.find("secret"), std::string::npos) << k.name << ": " << answer;
        EXPECT_TRUE(eof) << k.name;
    }
    EXPECT_EQ(secret_hits.load(), 0);
    // Without a body, a refusal keeps the connection for the next request.
    RawClient c(port);
    // With no body to skip, the next request on the connection is read: the first gets 401 and the
    // smuggled one gets 200.
    c.send(get("/secret") + smuggled);
    EXPECT_EQ(status_of(c.read_response()), 401);
    EXPECT_EQ(status_of(c.read_response()), 200);
    EXPECT_EQ(secret_hits.load(), 1);
}

TEST_F(ServerTest, SlowClientsDoNotStarveOthers) {
    Gate gate;
    ServerOptions options;
    // With a single I/O thread, any client handled on it that stalled would hold up everyone else.
    options.io_threads = 1;
    // 20 s keeps the header timeout from clearing the slow clients during the test. Fairness must
    // come from the server itself.
    options.limits.header_timeout = std::chrono::seconds(20);
    server = std::make_unique<HttpServer>(options);
    server->route("GET", "/hello", [](Request&) { return Response::text(200, "hello"); });
    server->route("GET", "/slow", [&gate](Request&) {
        gate.wait();
        return Response::text(200, "slow");
    });
    server->set_guard([](const Request& req) -> std::optional<Response> {
        if (req.header("authorization") != "yes") return Response::text(401, "Unauthorized");
        return std::nullopt;
    });
    auto bound = server->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound.ok());
    port = *bound;

    // A handler that blocks for as long as the test lasts.
    RawClient busy(port);
    busy.send(get("/slow", "authorization: yes\r\n"));
    // Proceeds only once the handler is parked in the gate, so it is really blocking.
    ASSERT_TRUE(gate.wait_for_waiters(1));

    // 64 clients each send a request line and then one header line every 2 s, never finishing the head.
    Trickle lorises(port, 64, "GET /hello HTTP/1.1\r\n", std::chrono::seconds(2),
                    [](int round) { return "X-Round-" + std::to_string(round) + ": 1\r\n"; });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // at least one trickle round in
    for (int i = 0; i < 3; ++i) {
        RawClient c(port);
        ASSERT_TRUE(c.connected());
        c.send(get("/hello", "authorization: yes\r\n"));
        // Bounded well below the slow clients' header timeout: starvation would show as no answer here.
        std::string answer = c.read_response(std::chrono::milliseconds(3000));
        EXPECT_EQ(status_of(answer), 200) << "attempt " << i << ": " << answer;
    }
    // At least 64 still open shows the slow clients were served alongside the others, not evicted.
    EXPECT_GE(server->open_connections(), 64u) << "the slow clients are still connected";
    // The trickle is stopped before releasing the gate, so the busy client's answer can be read
    // cleanly.
    lorises.stop();
    gate.release();
    EXPECT_EQ(status_of(busy.read_response()), 200);
}

TEST_F(ServerTest, FloodsLeaveNoMemoryBehind) {
    ServerOptions options;
    options.linger = std::chrono::milliseconds(300);
    start(options);
    // Built before the first measure, so the test's own memory stays put.
    auto make_block = [](const std::string& filler) {
        std::string block;
        while (block.size() < 1024 * 1024) block += filler;
        return block;
    };
    const std::string letters = make_block("a");
    const std::string header_lines = make_block("X-Filler: 0123456789abcdef0123456789abcdef\r\n");
    auto flood = [&](const std::string& start_line, const std::string& block) {
        RawClient c(port);
        // Sending on its own thread lets the main thread read the refusal meanwhile. A failed
        // send, once the server closes, ends the loop early.
        std::thread sender([&] {
            c.send(start_line);
            // 128 MB, or until the server has had enough and closed.
            for (int i = 0; i < 128; ++i)
                if (!c.send(block)) break;
        });
        std::string answer = c.read_all(std::chrono::milliseconds(10000));
        sender.join();
        return answer;
    };
    // Warm up: threads, buffers and the allocator's arenas are in place before the first measure.
    flood("GET /", letters);
    {
        RawClient c(port);
        c.send(get("/hello"));
        c.read_response();
    }
    std::size_t before = resident_bytes();
    std::string line = flood("GET /", letters);
    std::string headers = flood("GET /hello HTTP/1.1\r\n", header_lines);
    std::string body = flood("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 999999999\r\n\r\n", letters);
    std::size_t after = resident_bytes();
    EXPECT_EQ(status_of(line), 414) << line.substr(0, 100);
    EXPECT_EQ(status_of(headers), 431) << headers.substr(0, 100);
    EXPECT_EQ(status_of(body), 413) << body.substr(0, 100);
    // Each flood offers up to 128 MiB. Growth under 8 MiB shows the server kept nothing of what it
    // refused.
    EXPECT_LT(after, before + 8u * 1024 * 1024) << "resident before " << before << ", after " << after;
}

TEST_F(ServerTest, StreamedAnswerDeliversChunksAsPushedAndNoticesTheClientLeaving) {
    // The promise hands the stream from the handler to the test thread. Shared pointers let the
    // copied lambda reach it.
    auto stream_slot = std::make_shared<std::promise<std::shared_ptr<BodyStream>>>();
    auto closed = std::make_shared<std::promise<bool>>();
    server = std::make_unique<HttpServer>();
    server->route(
        "GET", "/stream",
        [stream_slot, closed](Request&) {
            auto stream = std::make_shared<BodyStream>(64 * 1024);
            // on_close records client_gone: false after finish, true after the client disconnects.
            stream->on_close([stream, closed] { closed->set_value(stream->client_gone()); });
            stream_slot->set_value(stream);
            return Response::streamed(200, stream, "text/event-stream");
        },
        on_io_thread());
    server->route("GET", "/hello", [](Request&) { return Response::text(200, "hello"); });
    auto bound = server->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound.ok());
    port = *bound;

    // Chunks arrive one by one, and a finished stream leaves the connection usable.
    {
        RawClient c(port);
        c.send(get("/stream"));
        auto stream = stream_slot->get_future().get();
        ASSERT_TRUE(stream->write("first"));
        std::string got = c.read_all(std::chrono::milliseconds(1000));
        EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
        // Chunk sizes are hex lengths: "first" is 5 bytes and "second!" is 7.
        EXPECT_NE(got.find("5\r\nfirst\r\n"), std::string::npos) << got;
        ASSERT_TRUE(stream->write("second!"));
        got = c.read_all(std::chrono::milliseconds(1000));
        EXPECT_EQ(got, "7\r\nsecond!\r\n");
        stream->finish();
        EXPECT_FALSE(closed->get_future().get()) << "finished, not left";
        // The zero-size chunk ends the chunked body, leaving the connection ready for /hello.
        EXPECT_EQ(c.read_all(std::chrono::milliseconds(1000)), "0\r\n\r\n");
        c.send(get("/hello"));
        EXPECT_EQ(body_of(c.read_response()), "hello");
    }

    // A client that stops reading holds the writer back; one that leaves ends the stream.
    *stream_slot = {};
    *closed = {};
    RawClient c(port);
    c.send(get("/stream"));
    auto stream = stream_slot->get_future().get();
    auto closed_future = closed->get_future();
    std::atomic<int> written{0};
    // Up to 2000 chunks of 64 KiB. The loop ends early once write returns false after the stream
    // closes.
    std::thread writer([&] {
        std::string chunk(64 * 1024, 'z');
        while (written < 2000 && stream->write(chunk)) ++written;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int stalled_at = written.load();
    EXPECT_LT(stalled_at, 2000) << "the writer must wait for the client";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One more write may complete between the two reads of `written`.
    EXPECT_LE(written.load(), stalled_at + 1) << "and stay waiting while the client reads nothing";
    c.close();
    ASSERT_EQ(closed_future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(closed_future.get()) << "the stream must report its client gone";
    writer.join();
    EXPECT_TRUE(stream->closed());
    EXPECT_FALSE(stream->write("late"));

    // An HTTP/1.0 client gets the bare body, ended by the close.
    *stream_slot = {};
    *closed = {};
    RawClient old(port);
    // An HTTP/1.0 request with no Host. Chunked encoding is not used, so the close marks the end
    // of the body.
    old.send("GET /stream HTTP/1.0\r\n\r\n");
    auto plain = stream_slot->get_future().get();
    plain->write("abc");
    plain->finish();
    bool eof = false;
    std::string got = old.read_all(std::chrono::milliseconds(3000), &eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(body_of(got), "abc") << got;
    EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
}

TEST_F(ServerTest, ConnectionCapRefusesBusyOverflowAndRecyclesIdleOnes) {
    Gate gate;
    ServerOptions options;
    options.limits.max_connections = 4;
    server = std::make_unique<HttpServer>(options);
    server->route("GET", "/hello", [](Request&) { return Response::text(200, "hello"); });
    server->route("GET", "/wait", [&gate](Request&) {
        gate.wait();
        return Response::text(200, "waited");
    });
    auto bound = server->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound.ok());
    port = *bound;

    // Idle connections make room for a newcomer.
    {
        std::vector<std::unique_ptr<RawClient>> idle;
        // Four idle connections fill the cap of 4. The fifth is served by displacing an idle one.
        for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        RawClient c(port);
        c.send(get("/hello"));
        EXPECT_EQ(status_of(c.read_response()), 200);
    }
    // Gives the server time to close these connections before the next phase.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Four connections busy in handlers: a fifth is refused at once, and nothing queues.
    std::vector<std::unique_ptr<RawClient>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<RawClient>(port));
        busy.back()->send(get("/wait"));
    }
    // All four places are now held by connections busy in handlers, with none idle to displace.
    ASSERT_TRUE(gate.wait_for_waiters(4));
    RawClient extra(port);
    bool eof = false;
    auto t0 = Clock::now();
    std::string refused = extra.read_all(std::chrono::milliseconds(3000), &eof);
    EXPECT_TRUE(eof);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    // The refusal may be a bare close or a 503.
    EXPECT_TRUE(refused.empty() || status_of(refused) == 503) << refused;
    gate.release();
    for (auto& b : busy) EXPECT_EQ(body_of(b->read_response()), "waited");
    // Every way a connection ended gave its place back.
    busy.clear();
    extra.close();
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // Closes are noticed asynchronously, so the count is polled for up to 5 s.
    while (server->open_connections() != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(server->open_connections(), 0u);
}

TEST_F(ServerTest, StopEndsStreamsAndTellsRunningHandlersTheClientIsGone) {
    std::promise<void> entered;
    std::atomic<bool> saw_gone{false};
    std::shared_ptr<BodyStream> stream;
    server = std::make_unique<HttpServer>();
    server->route("GET", "/long", [&](Request& req) {
        entered.set_value();
        // True only if the watch reports the client gone within 10 s. stop must deliver that
        // signal.
        saw_gone = req.watch()->wait_gone(std::chrono::seconds(10));
        return Response::text(200, "late");
    });
    server->route(
        "GET", "/stream",
        [&](Request&) {
            stream = std::make_shared<BodyStream>();
            return Response::streamed(200, stream, "text/plain");
        },
        on_io_thread());
    auto bound = server->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound.ok());
    RawClient a(*bound), b(*bound);
    a.send(get("/long"));
    b.send(get("/stream"));
    entered.get_future().wait();
    // Reads the start of the streamed answer so the stream is live before stop.
    b.read_all(std::chrono::milliseconds(300));
    auto t0 = Clock::now();
    server->stop();
    // stop must return well inside the handler's 10 s wait, so it cannot simply wait for handlers
    // to finish on their own.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(saw_gone.load());
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->closed());
    EXPECT_FALSE(stream->write("after stop"));
}

}  // namespace
}  // namespace lanterna::net
