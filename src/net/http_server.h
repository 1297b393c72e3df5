#pragma once
// A small HTTP/1.1 server for the app and its helper programs: a route table, enforced limits on everything a
// client controls (request line, headers, body, time, connections), blocking handlers kept off the IO threads,
// and streamed answers fed from any thread with backpressure. The socket work lives in http_server.cpp only.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace lanterna::net {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
struct HostRule;  // net/host_rule.h

// What a client may make the server hold. Beyond a limit the server answers the status named and closes.
struct Limits {
    std::size_t max_request_line = 8 * 1024;         // 414 URI Too Long
    std::size_t max_header_bytes = 32 * 1024;        // request line and all header lines together; 431
    std::size_t max_header_count = 100;              // 431
    std::uint64_t max_body = 1024 * 1024;            // 413 (routes may raise or lower it)
    std::chrono::milliseconds header_timeout = 10s;  // first byte to end of head; 408
    std::chrono::milliseconds body_timeout = 60s;    // end of head to end of body; 408
    // A body must bring at least `min_body_rate` bytes a second, measured over each `body_rate_window` (0: no
    // minimum); a slower one is answered 408. Trickled bodies would otherwise hold connections for `body_timeout`.
    std::uint64_t min_body_rate = 1024;
    std::chrono::milliseconds body_rate_window = 10s;
    std::chrono::milliseconds idle_timeout = 30s;   // keep-alive wait for the next request; silent close
    std::chrono::milliseconds write_timeout = 30s;  // one write to the client; close
    // Beyond it a newcomer takes the place of the oldest connection waiting for a request head, else the oldest
    // one lingering after a refusal, else the slowest body upload; when every connection is answering, 503.
    std::size_t max_connections = 256;
};

// Tells a running handler or a stream whether its client is still there.
class ClientWatch {
public:
    bool gone() const;
    // Waits until the client went away or `timeout` passed; true when gone.
    bool wait_gone(std::chrono::milliseconds timeout) const;
    void mark_gone();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool gone_ = false;
};

struct Request {
    std::string method;  // as sent ("GET", "POST", ...)
    std::string target;  // raw request target
    std::string path;    // target before '?', percent-decoded
    std::string query;   // raw text after '?', without it
    Headers headers;     // in arrival order
    std::string body;
    std::string rest;                 // for a prefix route: the path after the prefix
    std::vector<std::string> params;  // for a pattern route: its parameters in order, percent-decoded
    std::string remote_address;
    std::uint16_t remote_port = 0;

    // First value of a header (case-insensitive name), or "" when absent.
    std::string_view header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // Percent-decoded value of a query parameter.
    std::optional<std::string> query_param(std::string_view name) const;
    // True once the client closed its connection (or the server is stopping) while this request is answered.
    bool client_gone() const { return watch_ && watch_->gone(); }
    std::shared_ptr<ClientWatch> watch() const { return watch_; }

private:
    friend class Connection;
    std::shared_ptr<ClientWatch> watch_;
};

// The body of a streamed answer. The handler (or anyone it hands the stream to) pushes chunks from any thread;
// each chunk goes out as it comes. Pushing blocks while `high_water` bytes wait unsent.
class BodyStream {
public:
    explicit BodyStream(std::size_t high_water = 256 * 1024) : high_water_(high_water) {}
    BodyStream(const BodyStream&) = delete;
    BodyStream& operator=(const BodyStream&) = delete;

    // Queues a chunk, waiting while the client lags; false once the stream is closed (nothing queued).
    bool write(std::string chunk);
    // Never waits: false (nothing queued) when closed or when `high_water` bytes already wait.
    bool try_write(std::string chunk);
    // The body is complete; what is queued still goes out.
    void finish();
    // Breaks the answer off; the client sees a truncated body.
    void abort();
    // Finished, aborted, the client went away, or the server stopped.
    bool closed() const;
    bool client_gone() const;
    // Runs once when the stream is done for any reason (at once when it already is). Not under any server lock.
    void on_close(std::function<void()> callback);
    // Runs on the server's thread each time queued bytes have gone out to the client (for flow control upstream).
    void on_sent(std::function<void(std::size_t)> callback);

private:
    friend class Connection;
    // Server side.
    void attach(std::function<void()> wake);
    // Moves queued chunks out; `ended` when finished or aborted and nothing is left.
    void take(std::deque<std::string>& out, bool& finished, bool& aborted);
    void sent(std::size_t bytes);
    void close_from_server(bool client_gone);
    void close_locked(std::unique_lock<std::mutex>& lock);
    void end(bool aborted);
    bool push(std::string chunk, bool wait_for_room);

    const std::size_t high_water_;
    mutable std::mutex mutex_;
    std::condition_variable space_;
    std::deque<std::string> queue_;
    std::size_t pending_bytes_ = 0;  // queued or being written
    bool finished_ = false, aborted_ = false, closed_ = false, gone_ = false;
    std::function<void()> wake_;
    std::vector<std::function<void()>> on_close_;
    std::function<void(std::size_t)> on_sent_;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // When set, the body comes from the stream (chunked) and `body` is ignored.
    std::shared_ptr<BodyStream> stream;
    bool close = false;  // close the connection after this answer

    Response& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static Response json(int status, std::string body) { return text(status, std::move(body), "application/json"); }
    static Response streamed(int status, std::shared_ptr<BodyStream> stream, std::string content_type);
};

// `Request&`: the handler may move the body out.
using Handler = std::function<Response(Request&)>;

struct RouteOptions {
    std::optional<std::uint64_t> max_body;
    std::optional<std::chrono::milliseconds> body_timeout;
    // Blocking handlers run on the worker pool; the others run on an IO thread and must return at once.
    bool blocking = true;
};

struct ServerOptions {
    Limits limits;
    unsigned io_threads = 2;
    // Where blocking handlers run; by default the shared executor, which grows so a slow handler never holds up
    // another connection (at most one handler runs per connection).
    std::function<void(std::function<void()>)> run_blocking;
    // After a refusal the server stops sending, then reads and drops what the client still sends for up to this
    // long, so the answer is not lost to a reset.
    std::chrono::milliseconds linger = 1s;
};

class HttpServer {
public:
    explicit HttpServer(ServerOptions options = {});
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Exact path. HEAD requests are answered by the GET route, without the body. Routes are added before `listen`.
    void route(std::string method, std::string path, Handler handler, RouteOptions options = {});
    // Every path starting with `prefix` (the longest prefix wins; exact routes win over prefixes).
    void route_prefix(std::string method, std::string prefix, Handler handler, RouteOptions options = {});
    // A path pattern such as "/w/{id}/opencode/{*}" (net/path_pattern.h), matched on the raw path. Exact routes win
    // over patterns, patterns (the first added that matches) over prefixes.
    void route_pattern(std::string method, const std::string& pattern, Handler handler, RouteOptions options = {});
    // Runs on an IO thread for every request once its head has arrived, before its body is read; an answer refuses
    // the request, and the connection closes when a body was left unread. Must not block.
    void set_guard(std::function<std::optional<Response>(const Request&)> guard);
    // Checked before the guard: a request whose Host does not name this server is refused (net/host_rule.h).
    void set_host_rule(HostRule rule);

    // Binds (port 0: any free one) and starts the IO threads; answers the bound port.
    Result<std::uint16_t> listen(const std::string& address, std::uint16_t port);
    // Closes every connection and stream, waits for running handlers (they see `client_gone()`), joins the threads.
    void stop();
    std::uint16_t port() const;
    std::size_t open_connections() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace lanterna::net
