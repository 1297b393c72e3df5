/*
 * An HTTP/1.x server on Boost.Beast and Asio. HttpServer owns a shared Core with the routes,
 * options, acceptor, I/O threads and a weak list of connections. accept_next admits each socket,
 * evicting or refusing when over the cap. Each Connection steps through phases on its own strand:
 * parse the head, apply the host rule and guard, find a route, read the body under size and rate
 * limits, run the handler inline or via run_blocking, write a fixed answer or pump a BodyStream,
 * then read again or linger and close.
 */
#include "net/http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "core/executor.h"
#include "net/host_rule.h"
#include "net/path_pattern.h"

namespace lanterna::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The size of each socket read, and the slack added to the parse buffer beyond the head limit.
constexpr std::size_t kReadChunk = 16 * 1024;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The unsigned char cast keeps tolower defined for bytes above 127; the comparison
               // folds ASCII case only.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// 1xx, 204 and 304 answers carry no body, so respond writes neither Content-Length nor a body for
// them, and they are never streamed.
bool status_allows_body(int status) { return !(status < 200 || status == 204 || status == 304); }

const char* reason_text(int status) {
    auto text = http::obsolete_reason(static_cast<http::status>(status));
    // obsolete_reason gives an empty text for codes Beast does not know, so those go out as
    // "Unknown".
    return text.empty() ? "Unknown" : text.data();
}

}  // namespace

// ---- ClientWatch, Request, Response ----

bool ClientWatch::gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
}

bool ClientWatch::wait_gone(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // With a predicate, wait_for returns the flag's value when the wait ends, so true means the
    // client was gone by then.
    return cv_.wait_for(lock, timeout, [&] { return gone_; });
}

void ClientWatch::mark_gone() {
    {
        std::lock_guard lock(mutex_);
        gone_ = true;
    }
    // Notified after the lock is released, so woken waiters need not block on it again.
    cv_.notify_all();
}

// A linear case-insensitive search that returns the first match. A missing header and an empty one
// both give an empty view; has_header tells them apart.
std::string_view Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

bool Request::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Pairs are split on '&', and keys and values are percent-decoded with '+' read as a space; the
// first matching key wins. Example: with query "a=1&b=x+y", name "b" gives "x y". "flag" with no
// '=' gives an empty string, and an absent key gives nullopt.
std::optional<std::string> Request::query_param(std::string_view name) const {
    std::string_view q = query;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        auto eq = pair.find('=');
        auto key = percent_decode(pair.substr(0, eq), PlusSign::space);
        // Keys are compared after decoding, so "%61=1" matches the name "a".
        if (key != name) continue;
        return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), PlusSign::space);
    }
    return std::nullopt;
}

Response Response::text(int status, std::string body, std::string content_type) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

// The body stays empty: the connection sends what the stream queues instead.
Response Response::streamed(int status, std::shared_ptr<BodyStream> stream, std::string content_type) {
    Response r;
    r.status = status;
    r.stream = std::move(stream);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

// ---- BodyStream ----

bool BodyStream::write(std::string chunk) { return push(std::move(chunk), true); }

bool BodyStream::try_write(std::string chunk) { return push(std::move(chunk), false); }

// write waits until queued bytes drop below high_water_ or the stream ends, while try_write
// returns false at once when full. Both return false after finish, abort or a server close. Room
// is checked before adding, so one large chunk can take pending_bytes_ past the mark.
bool BodyStream::push(std::string chunk, bool wait_for_room) {
    std::unique_lock lock(mutex_);
    auto ended = [&] { return closed_ || finished_ || aborted_; };
    if (wait_for_room) space_.wait(lock, [&] { return ended() || pending_bytes_ < high_water_; });
    if (ended() || pending_bytes_ >= high_water_) return false;
    if (chunk.empty()) return true;  // an empty chunk would end a chunked body
    pending_bytes_ += chunk.size();
    queue_.push_back(std::move(chunk));
    // wake_ is copied under the lock and called after unlocking, so the connection's callback
    // never runs while this mutex is held.
    auto wake = wake_;
    lock.unlock();
    if (wake) wake();
    return true;
}

void BodyStream::finish() { end(false); }

void BodyStream::abort() { end(true); }

// Only the first of finish, abort or a server close has effect; later calls return. Writers
// waiting for room are woken, and then fail.
void BodyStream::end(bool aborted) {
    std::unique_lock lock(mutex_);
    if (closed_ || finished_ || aborted_) return;
    (aborted ? aborted_ : finished_) = true;
    space_.notify_all();
    auto wake = wake_;
    lock.unlock();
    if (wake) wake();
}

bool BodyStream::closed() const {
    std::lock_guard lock(mutex_);
    return closed_ || finished_ || aborted_;
}

bool BodyStream::client_gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
}

// A callback given after the server closed the stream runs at once, on the caller's thread,
// instead of being stored.
void BodyStream::on_close(std::function<void()> callback) {
    std::unique_lock lock(mutex_);
    if (!closed_) {
        on_close_.push_back(std::move(callback));
        return;
    }
    lock.unlock();
    callback();
}

void BodyStream::attach(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    // A stream closed before attach keeps no wake callback, so nothing schedules a pump for it.
    if (!closed_) wake_ = std::move(wake);
}

void BodyStream::take(std::deque<std::string>& out, bool& finished, bool& aborted) {
    std::lock_guard lock(mutex_);
    // Swapping hands over every queued chunk at once. pump passes an empty deque, so queue_ is
    // left empty.
    out.swap(queue_);
    finished = finished_;
    aborted = aborted_;
}

void BodyStream::sent(std::size_t bytes) {
    std::function<void(std::size_t)> callback;
    {
        std::lock_guard lock(mutex_);
        // The subtraction is clamped so the count cannot wrap, for instance after close_locked set
        // it to zero while a write was under way.
        pending_bytes_ -= std::min(bytes, pending_bytes_);
        space_.notify_all();
        callback = on_sent_;
    }
    if (callback) callback(bytes);
}

void BodyStream::on_sent(std::function<void(std::size_t)> callback) {
    std::lock_guard lock(mutex_);
    on_sent_ = std::move(callback);
}

void BodyStream::close_from_server(bool client_gone) {
    std::unique_lock lock(mutex_);
    // Recorded before the close, so client_gone() can tell a vanished client from a normal end.
    if (client_gone) gone_ = true;
    close_locked(lock);
}

// Runs at most once. It drops queued data and the wake hook, frees blocked writers, and runs
// on_close callbacks after unlocking, so they may call back into the stream. It does not set
// finished_ or aborted_, but closed() reports true all the same.
void BodyStream::close_locked(std::unique_lock<std::mutex>& lock) {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    pending_bytes_ = 0;
    wake_ = nullptr;
    auto callbacks = std::move(on_close_);
    // A moved-from vector is left in an unspecified state; clear makes it empty for sure.
    on_close_.clear();
    space_.notify_all();
    lock.unlock();
    for (auto& cb : callbacks) cb();
}

// ---- server core ----

class Connection;

// One registered route: an exact path when neither prefix nor pattern is set, a path prefix when
// prefix is true, or a PathPattern matched against the raw target path.
struct RouteEntry {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
    RouteOptions options;
    std::optional<PathPattern> pattern;
};

struct HttpServer::Core {
    ServerOptions options;
    asio::io_context ioc;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::optional<asio::steady_timer> accept_retry;
    std::vector<std::thread> threads;
    std::vector<RouteEntry> routes;
    // Runs after the host rule and before routing; a returned Response is sent instead of routing
    // the request.
    std::function<std::optional<Response>(const Request&)> guard;
    std::optional<HostRule> host_rule;
    // The address text given to listen; host_allowed accepts it as a Host unless it is a wildcard.
    std::string bound_address;

    std::mutex mutex;  // connections, handlers_running
    std::vector<std::weak_ptr<Connection>> connections;
    std::size_t handlers_running = 0;
    std::condition_variable handlers_done;
    // Counts live connections: raised on accept, lowered once in close_now, and compared with
    // max_connections.
    std::atomic<std::size_t> open{0};
    std::atomic<bool> stopping{false};
    bool running = false;
    std::uint16_t port = 0;

    // Defaults: blocking handlers go to the shared Executor, and zero I/O threads becomes one.
    explicit Core(ServerOptions o) : options(std::move(o)) {
        if (!options.run_blocking)
            options.run_blocking = [](std::function<void()> task) { Executor::shared().post(std::move(task)); };
        if (options.io_threads == 0) options.io_threads = 1;
    }

    // The route for a request; a pattern route's parameters go into `params`.
    const RouteEntry* find_route(const std::string& method, const std::string& path, std::string_view raw_path,
                                 std::vector<std::string>& params) const {
        auto method_matches = [&](const RouteEntry& r) {
            // A GET route also answers HEAD; respond leaves out the body for HEAD.
            return r.method == method || (method == "HEAD" && r.method == "GET");
        };
        // Exact routes come first, then pattern routes in the order they were registered, then the
        // longest matching prefix. Example: prefixes "/api" and "/api/v1" both match "/api/v1/x",
        // and "/api/v1" wins.
        for (const auto& r : routes)
            if (!r.prefix && !r.pattern && r.path == path && method_matches(r)) return &r;
        for (const auto& r : routes) {
            if (!r.pattern || !method_matches(r)) continue;
            // Patterns see the raw, still percent-encoded path, while exact and prefix routes
            // compare the decoded path.
            if (auto found = r.pattern->match(raw_path)) {
                params = std::move(*found);
                return &r;
            }
        }
        const RouteEntry* best = nullptr;
        for (const auto& r : routes)
            if (r.prefix && path.compare(0, r.path.size(), r.path) == 0 && method_matches(r) &&
                (!best || r.path.size() > best->path.size()))
                best = &r;
        return best;
    }
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<HttpServer::Core> core, tcp::socket socket)
        : core_(std::move(core)),
          limits_(core_->options.limits),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          write_timer_(socket_.get_executor()),
          buffer_(std::max(limits_.max_header_bytes, limits_.max_request_line + 2) + kReadChunk),
          chunk_(new char[kReadChunk]) {}

    asio::any_io_executor executor() { return socket_.get_executor(); }

    // What the connection waits for, read by make_room on another thread to choose whom to close.
    enum class Wait { none, head, linger, body };
    std::atomic<Wait> waiting{Wait::head};
    std::atomic<bool> evicting{false};
    // Stored as a raw tick count so it fits in an atomic that make_room reads from another thread.
    std::atomic<Clock::rep> waiting_since{Clock::now().time_since_epoch().count()};
    // Body bytes of the current upload, read by make_room to rank uploads by rate.
    std::atomic<std::uint64_t> body_received{0};

    void start() {
        if (phase_ == Phase::Closed) return;
        error_code ec;
        auto remote = socket_.remote_endpoint(ec);
        if (!ec) {
            remote_address_ = remote.address().to_string();
            remote_port_ = remote.port();
        }
        // `true` picks header_timeout over idle_timeout for the first request of a connection.
        begin_request(true);
    }

    // From any thread.
    void close_async(bool gone) {
        // Posted to the connection's strand so all its state changes stay on one sequence of
        // handlers; the captured shared_ptr keeps it alive until then.
        asio::post(socket_.get_executor(), [self = shared_from_this(), gone] { self->close_now(gone); });
    }

private:
    enum class Phase { Head, Body, Handling, Responding, Streaming, Lingering, Closed };

    // ---- reading a request ----

    void begin_request(bool first) {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Head;
        start_waiting(Wait::head);
        line_parsed_ = false;
        // Each request gets a fresh parser. The body limit stays unset and eager stays off, so put
        // stops after the head and on_head can choose the route and size limit before any body is
        // parsed.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.max_header_bytes, UINT32_MAX)));
        parser_->body_limit(boost::none);  // the route decides, once the head is known
        parser_->eager(false);
        req_.reset();
        route_ = nullptr;
        head_only_ = false;
        // Bytes left over from a pipelined request mean the next head has already begun, so the
        // shorter header_timeout applies instead of idle_timeout.
        got_byte_ = buffer_.size() > 0;
        arm_timer(got_byte_ || first ? limits_.header_timeout : limits_.idle_timeout);
        parse_head();
    }

    void parse_head() {
        while (phase_ == Phase::Head) {
            auto data = buffer_.data();
            std::string_view seen(static_cast<const char*>(data.data()), data.size());
            if (seen.empty()) return read_more();
            // The parser takes the request line as soon as it is complete, the header lines only with the whole
            // head: once it took something, the buffer starts with a header line, and a long one is a header (431).
            if (!line_parsed_) {
                // Measures the first line without its line ending until the parser has taken it.
                // With no newline yet, everything buffered counts, so an endless line is refused
                // before it ends. Example: max_request_line 8 and "GET /abcdef HTTP/1.1\r\n" gives
                // 20 > 8, which is 414.
                auto nl = seen.find('\n');
                std::size_t line = nl == std::string_view::npos ? seen.size() : nl;
                if (line > 0 && nl != std::string_view::npos && seen[line - 1] == '\r') --line;
                if (line > limits_.max_request_line) return refuse(414, "Request line too long");
            }
            error_code ec;
            std::size_t used = parser_->put(data, ec);
            buffer_.consume(used);
            if (used > 0) line_parsed_ = true;
            if (ec == http::error::need_more) {
                // The buffer is at its cap and the parser still wants more, so the head cannot
                // fit.
                if (buffer_.size() >= buffer_.max_size()) return refuse(431, "Request headers too large");
                return read_more();
            }
            if (ec == http::error::header_limit) return refuse(431, "Request headers too large");
            if (ec) return refuse(400, "Bad request");
            if (parser_->is_header_done()) return on_head();
        }
    }

    // Checks run in this order: header count, host rule, guard, route, declared length. All of
    // them answer before any body is read. Refusals pass body_pending, because an unread body
    // would otherwise be parsed as the next request, so the connection closes after answering.
    void on_head() {
        waiting = Wait::none;
        auto& head = parser_->get();
        if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) > limits_.max_header_count)
            return refuse(431, "Too many request headers");
        keep_alive_ = head.keep_alive();
        // HTTP/1.0 clients get no chunked encoding; start_stream closes the connection after the
        // body instead.
        chunked_ok_ = head.version() >= 11;
        req_ = std::make_shared<Request>();
        Request& req = *req_;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        auto q = req.target.find('?');
        // Only the path is decoded; the query stays raw, and query_param decodes each pair.
        req.path = percent_decode(std::string_view(req.target).substr(0, q));
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        for (const auto& field : head)
            req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        req.remote_address = remote_address_;
        req.remote_port = remote_port_;
        // A new watch for each request; close_now marks it gone so a running handler can notice.
        req.watch_ = std::make_shared<ClientWatch>();
        head_only_ = req.method == "HEAD";

        bool body_pending = !parser_->is_done();
        // exempt is checked first, so an exempt request skips the Host test entirely.
        if (core_->host_rule && !(core_->host_rule->exempt && core_->host_rule->exempt(req)) &&
            !host_allowed(*core_->host_rule, req.header("Host"), core_->bound_address, core_->port))
            return respond(host_refusal(*core_->host_rule, req), body_pending);
        if (core_->guard) {
            if (auto refused = core_->guard(req)) return respond(std::move(*refused), body_pending);
        }
        // params is filled only when a pattern route matches.
        route_ = core_->find_route(req.method, req.path, std::string_view(req.target).substr(0, q), req.params);
        if (!route_) {
            Response none;
            none.status = 404;
            return respond(std::move(none), body_pending);
        }
        // Example: prefix "/files/" and path "/files/a/b" give rest "a/b".
        if (route_->prefix) req.rest = req.path.substr(route_->path.size());
        std::uint64_t max_body = route_->options.max_body.value_or(limits_.max_body);
        // A declared Content-Length over the limit is refused before any body byte. A chunked body
        // instead meets the parser's body_limit in parse_body.
        if (auto length = parser_->content_length(); length && *length > max_body)
            return refuse(413, "Request body too large");
        if (!body_pending) return dispatch();
        parser_->body_limit(max_body);
        parser_->eager(true);
        phase_ = Phase::Body;
        // The deadline covers the whole body, unlike the rate window, which restarts each period.
        body_deadline_ = Clock::now() + route_->options.body_timeout.value_or(limits_.body_timeout);
        window_received_ = 0;
        body_received = 0;
        start_waiting(Wait::body);
        arm_body_timer();
        if (iequals(head[http::field::expect], "100-continue")) {
            // The client waits for this before sending a large body.
            // Written at once (a few bytes into an empty send buffer) so it can never interleave with an answer.
            static const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
            error_code ec;
            asio::write(socket_, asio::buffer(interim), ec);
            if (ec) return close_now(true);
        }
        parse_body();
    }

    void parse_body() {
        // Feeds the parser from the buffer until the body is done, the buffer runs dry, or a
        // refusal changes the phase.
        while (phase_ == Phase::Body && buffer_.size() > 0 && !parser_->is_done()) {
            error_code ec;
            std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more) break;
            if (ec == http::error::body_limit) return refuse(413, "Request body too large");
            if (ec) return refuse(400, "Bad request");
        }
        // A refusal inside the loop has already moved the connection on.
        if (phase_ != Phase::Body) return;
        if (parser_->is_done()) return dispatch();
        read_more();
    }

    void read_more() {
        if (reading_ || phase_ == Phase::Closed) return;
        // While lingering, input is dropped from the chunk and never enters the buffer, so its cap
        // does not apply.
        std::size_t room = phase_ == Phase::Lingering ? kReadChunk : buffer_.max_size() - buffer_.size();
        if (room == 0) return;  // pipelined input waits until the current answer is out
        reading_ = true;
        // Into a chunk of our own, never into the parse buffer: that one is consumed while the read is pending.
        socket_.async_read_some(asio::buffer(chunk_.get(), std::min(room, kReadChunk)),
                                [self = shared_from_this()](error_code ec, std::size_t n) { self->on_read(ec, n); });
    }

    void on_read(error_code ec, std::size_t n) {
        // reading_ keeps at most one read outstanding; read_more returns while it is set.
        reading_ = false;
        if (phase_ == Phase::Closed) return;
        // Any read error, end of stream included, closes the connection as a gone client.
        if (ec) return close_now(true);
        if (phase_ == Phase::Lingering) return read_more();  // dropped unread
        // Clamped so the copy never goes past the buffer's cap.
        n = std::min(n, buffer_.max_size() - buffer_.size());
        buffer_.commit(asio::buffer_copy(buffer_.prepare(n), asio::buffer(chunk_.get(), n)));
        switch (phase_) {
            case Phase::Head:
                if (!got_byte_) {
                    got_byte_ = true;
                    arm_timer(limits_.header_timeout);
                }
                return parse_head();
            case Phase::Body:
                // Counted twice: window_received_ feeds the rate check, and body_received feeds
                // make_room's score.
                window_received_ += n;
                body_received.fetch_add(n);
                return parse_body();
            default:
                // Input that arrives while an answer is prepared stays for the next request; reading on is how a
                // vanished client is noticed.
                return read_more();
        }
    }

    // ---- answering ----

    void dispatch() {
        // The body moves into the request and the parser is dropped before the handler runs.
        // read_more keeps a read pending, so a client that leaves during the handler is closed and
        // its watch marked gone.
        phase_ = Phase::Handling;
        waiting = Wait::none;
        timer_.cancel();
        ++timer_gen_;
        req_->body = std::move(parser_->get().body());
        parser_.reset();
        read_more();  // watches for the client going away
        // During stop no handler is started; the connection closes instead.
        if (core_->stopping) return close_now(true);
        const RouteEntry* route = route_;
        auto req = req_;
        // Non-blocking routes run inline on the I/O thread and answer at once.
        if (!route->options.blocking) return respond(run_handler(*route, *req), false);
        {
            std::lock_guard lock(core_->mutex);
            // Counted under the mutex so stop can wait for every blocking handler to finish.
            ++core_->handlers_running;
        }
        core_->options.run_blocking([self = shared_from_this(), route, req] {
            Response res = self->run_handler(*route, *req);
            // The answer is posted back to the connection's strand; respond drops it if the
            // connection closed meanwhile.
            asio::post(self->socket_.get_executor(),
                       [self, res = std::move(res)]() mutable { self->respond(std::move(res), false); });
            std::lock_guard lock(self->core_->mutex);
            // The count falls only after the answer is posted, so stop cannot pass its wait before
            // this handler has handed it over.
            if (--self->core_->handlers_running == 0) self->core_->handlers_done.notify_all();
        });
    }

    // Exceptions become 500 answers; a std::exception puts its what() text into the body.
    static Response run_handler(const RouteEntry& route, Request& req) {
        try {
            return route.handler(req);
        } catch (const std::exception& e) {
            return Response::text(500, std::string("Internal error: ") + e.what());
        } catch (...) {
            return Response::text(500, "Internal error");
        }
    }

    void refuse(int status, const std::string& message) {
        Response res = Response::text(status, message);
        // Always closes after the answer: the input after a refused request is not parsed.
        respond(std::move(res), true);
    }

    // `body_unread`: what follows on the wire is not a request, so the connection ends after this answer.
    void respond(Response res, bool body_unread) {
        // An answer arriving after close or during linger is dropped; any stream in it is closed
        // as client gone, so its writer stops.
        if (phase_ == Phase::Closed || phase_ == Phase::Lingering) {
            if (res.stream) res.stream->close_from_server(true);
            return;
        }
        timer_.cancel();
        ++timer_gen_;
        waiting = Wait::none;
        bool close = res.close || body_unread || !keep_alive_ || core_->stopping;
        // Only bodies that may be sent are streamed; a HEAD or bodiless status closes the stream
        // and goes out as a fixed answer.
        if (res.stream && !head_only_ && status_allows_body(res.status)) return start_stream(std::move(res), close);
        if (res.stream) res.stream->close_from_server(false);

        auto msg = std::make_shared<http::response<http::string_body>>();
        msg->version(11);
        msg->result(static_cast<unsigned>(res.status));
        msg->reason(reason_text(res.status));
        for (auto& [k, v] : res.headers) msg->insert(k, v);
        msg->keep_alive(!close);
        if (status_allows_body(res.status)) {
            // A HEAD answer keeps the Content-Length of the body it leaves out; bodiless statuses
            // get no Content-Length at all.
            msg->content_length(res.body.size());
            if (!head_only_) msg->body() = std::move(res.body);
        }
        phase_ = Phase::Responding;
        write_started();
        // msg is captured so the message outlives the asynchronous write.
        http::async_write(socket_, *msg, [self = shared_from_this(), msg, close](error_code ec, std::size_t) {
            self->write_done();
            if (self->phase_ == Phase::Closed) return;  // closed while the write was under way
            if (ec) return self->close_now(true);
            // Closing answers linger; kept-alive ones go on to read the next request.
            if (close) return self->linger();
            self->begin_request(false);
        });
    }

    void start_stream(Response res, bool close) {
        http::response<http::empty_body> head;
        head.version(11);
        head.result(static_cast<unsigned>(res.status));
        head.reason(reason_text(res.status));
        for (auto& [k, v] : res.headers) head.insert(k, v);
        // An HTTP/1.0 client knows no chunks: its body simply runs until the connection closes.
        if (!chunked_ok_) close = true;
        head.chunked(chunked_ok_);
        head.keep_alive(!close);
        std::ostringstream os;
        os << head.base();
        // The serialized head is not written here; pump sends it with the first batch of chunks.
        pending_head_ = os.str();
        stream_close_ = close;
        stream_ = std::move(res.stream);
        phase_ = Phase::Streaming;
        std::weak_ptr<Connection> weak = shared_from_this();
        // pump_scheduled_ folds many wakes into one posted pump. The weak pointer keeps the stream
        // from holding the connection alive.
        stream_->attach([weak] {
            auto self = weak.lock();
            if (!self || self->pump_scheduled_.exchange(true)) return;
            asio::post(self->socket_.get_executor(), [self] {
                self->pump_scheduled_ = false;
                self->pump();
            });
        });
        pump();
    }

    void pump() {
        // One write at a time: chunks queued during a write are taken when it completes and pump
        // runs again.
        if (phase_ != Phase::Streaming || writing_ || !stream_) return;
        std::deque<std::string> chunks;
        bool finished = false, aborted = false;
        stream_->take(chunks, finished, aborted);
        auto out = std::make_shared<std::string>(std::move(pending_head_));
        pending_head_.clear();
        std::size_t data_bytes = 0;
        for (auto& c : chunks) {
            data_bytes += c.size();
            if (!chunked_ok_) {
                *out += c;
                continue;
            }
            *out += fmt::format("{:x}\r\n", c.size());
            *out += c;
            *out += "\r\n";
        }
        if (aborted) {
            // Only a broken connection tells the client the body is incomplete.
            stream_->close_from_server(false);
            stream_.reset();
            return close_now(false);
        }
        // The zero-length last chunk ends a chunked body.
        if (finished && chunked_ok_) *out += "0\r\n\r\n";
        if (out->empty()) {
            // Nothing queued and not finished: wait for the next wake.
            if (!finished) return;
            // Nothing left to send for a finished unchunked body: the close ends it.
            stream_->close_from_server(false);
            stream_.reset();
            return linger();
        }
        write_started();
        asio::async_write(socket_, asio::buffer(*out),
                          [self = shared_from_this(), out, data_bytes, finished](error_code ec, std::size_t) {
                              self->write_done();
                              if (self->phase_ == Phase::Closed) return;
                              if (ec) return self->close_now(true);
                              if (!self->stream_) return;
                              // Reports data bytes only, not framing, so writers regain exactly
                              // the room their chunks took.
                              self->stream_->sent(data_bytes);
                              if (!finished) return self->pump();
                              self->stream_->close_from_server(false);
                              self->stream_.reset();
                              if (self->stream_close_) return self->linger();
                              self->begin_request(false);
                          });
    }

    void write_started() {
        writing_ = true;
        write_timer_.expires_after(limits_.write_timeout);
        // Each write takes a new generation, so a stale timer from an earlier write does nothing.
        write_timer_.async_wait([self = shared_from_this(), gen = ++write_gen_](error_code ec) {
            if (ec || gen != self->write_gen_) return;
            self->close_now(true);  // the client stopped reading
        });
    }

    void write_done() {
        writing_ = false;
        // The bump makes a timer completion that is already queued ignore itself, even if cancel
        // came too late.
        ++write_gen_;
        write_timer_.cancel();
    }

    // ---- ending ----

    // Stop sending, then drop whatever the client still sends for a moment, so it reads the answer instead of a
    // reset.
    void linger() {
        if (phase_ == Phase::Closed) return;
        error_code ig;
        socket_.shutdown(tcp::socket::shutdown_send, ig);
        phase_ = Phase::Lingering;
        start_waiting(Wait::linger);
        // Any pipelined input is discarded with the buffer: no further request is read.
        parser_.reset();
        buffer_.clear();
        arm_timer(core_->options.linger);
        read_more();
    }

    // Idempotent thanks to the phase check, so open falls exactly once. It marks the request's
    // watch gone and closes any stream, passing `gone` on.
    void close_now(bool gone) {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Closed;
        waiting = Wait::none;
        error_code ig;
        socket_.shutdown(tcp::socket::shutdown_both, ig);
        socket_.close(ig);
        timer_.cancel();
        write_timer_.cancel();
        parser_.reset();
        buffer_.clear();
        buffer_.shrink_to_fit();
        if (req_ && req_->watch_) req_->watch_->mark_gone();
        if (stream_) {
            stream_->close_from_server(gone);
            stream_.reset();
        }
        core_->open.fetch_sub(1);
    }

    void arm_timer(std::chrono::milliseconds after) {
        timer_.expires_after(after);
        // The generation check ignores completions of earlier arms that were already queued when
        // the timer was re-armed.
        timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](error_code ec) {
            if (ec || gen != self->timer_gen_) return;
            self->on_timeout();
        });
    }

    void start_waiting(Wait what) {
        waiting_since = Clock::now().time_since_epoch().count();
        waiting = what;
    }

    // The body timer fires at the end of each rate window and at the body deadline, whichever comes first.
    void arm_body_timer() {
        // Rounded up to whole milliseconds. A deadline already passed gives a zero or negative
        // wait, so the timer fires at once and on_body_timer refuses.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(body_deadline_ - Clock::now());
        auto window = limits_.body_rate_window;
        arm_timer(limits_.min_body_rate > 0 && window.count() > 0 ? std::min(left, window) : left);
    }

    void on_body_timer() {
        if (Clock::now() >= body_deadline_) return refuse(408, "Request timeout");
        auto window_ms = static_cast<std::uint64_t>(limits_.body_rate_window.count());
        // Example: min_body_rate 1000 bytes/s over a 5000 ms window needs 5000 bytes; 4000 bytes
        // gives 4,000,000 < 5,000,000, which is 408.
        if (window_received_ * 1000 < limits_.min_body_rate * window_ms) return refuse(408, "Request body too slow");
        window_received_ = 0;
        arm_body_timer();
    }

    void on_timeout() {
        switch (phase_) {
            case Phase::Head:
                // Nothing of a request arrived: an idle keep-alive connection ends quietly.
                if (!got_byte_) return close_now(false);
                // Part of a head arrived but not all of it in time.
                return refuse(408, "Request timeout");
            case Phase::Body: return on_body_timer();
            // The linger period ended; the answer has been sent.
            case Phase::Lingering: return close_now(false);
            default: return;
        }
    }

    std::shared_ptr<HttpServer::Core> core_;
    // A reference into Core's options, valid while core_ is held.
    const Limits& limits_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    asio::steady_timer write_timer_;
    std::uint64_t timer_gen_ = 0, write_gen_ = 0;
    beast::flat_buffer buffer_;
    std::unique_ptr<char[]> chunk_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<Request> req_;
    // Points into Core::routes, so it stays valid only while that vector is not grown.
    const RouteEntry* route_ = nullptr;
    Phase phase_ = Phase::Head;
    bool reading_ = false, writing_ = false, got_byte_ = false, keep_alive_ = true, head_only_ = false;
    bool chunked_ok_ = true;
    bool line_parsed_ = false;  // the parser has taken the request line
    Clock::time_point body_deadline_;
    std::uint64_t window_received_ = 0;  // body bytes since the rate window began
    std::shared_ptr<BodyStream> stream_;
    std::string pending_head_;
    bool stream_close_ = false;
    std::atomic<bool> pump_scheduled_{false};
    std::string remote_address_;
    std::uint16_t remote_port_ = 0;
};

namespace {

using CorePtr = std::shared_ptr<HttpServer::Core>;

// Over the cap: make room by closing a connection that holds its place without being answered: the oldest one
// waiting for a request head (idle keep-alive or a head arriving slowly), else the oldest one lingering after a
// refusal, else the body upload with the lowest rate. An upload younger than a second has not shown its pace yet,
// so it goes last. When every connection is busy answering, the newcomer is refused.
bool make_room(const CorePtr& core) {
    using Wait = Connection::Wait;
    const auto now = Clock::now().time_since_epoch().count();
    const auto second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
    // Lower is closed first: the kind of wait, then age or body rate.
    auto rank_and_score = [&](const Connection& c, Wait w) -> std::pair<int, double> {
        auto since = c.waiting_since.load();
        if (w == Wait::head) return {0, static_cast<double>(since)};
        if (w == Wait::linger) return {1, static_cast<double>(since)};
        // Elapsed time is floored at one second so a new upload's rate is not inflated by a tiny
        // divisor. Uploads under a second get rank 3 and go after every older one.
        auto elapsed = std::max(now - since, second);
        double rate =
            static_cast<double>(c.body_received.load()) * static_cast<double>(second) / static_cast<double>(elapsed);
        return {now - since < second ? 3 : 2, rate};
    };
    std::shared_ptr<Connection> victim;
    int victim_rank = 0;
    double victim_score = 0;
    std::lock_guard lock(core->mutex);
    auto& list = core->connections;
    // Entries of ended connections are removed while the lock is held.
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    for (const auto& weak : list) {
        auto c = weak.lock();
        // Skips connections already chosen, so two accepts do not pick the same victim.
        if (!c || c->evicting) continue;
        Wait w = c->waiting.load();
        if (w == Wait::none) continue;
        auto [r, sc] = rank_and_score(*c, w);
        if (!victim || r < victim_rank || (r == victim_rank && sc < victim_score)) {
            victim = c;
            victim_rank = r;
            victim_score = sc;
        }
    }
    if (!victim) return false;
    victim->evicting = true;
    // The close is posted, and open drops only when it runs, so the newcomer is admitted above the
    // cap until then.
    victim->close_async(false);
    return true;
}

void refuse_connection(tcp::socket& socket) {
    static const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
        "Connection: close\r\n\r\nToo many clients";
    error_code ig;
    // A single non-blocking write so accepting never stalls; a partial write is not retried.
    socket.non_blocking(true, ig);
    socket.write_some(asio::buffer(answer), ig);
    socket.shutdown(tcp::socket::shutdown_send, ig);
    socket.close(ig);
}

void accept_next(const CorePtr& core) {
    // Each socket gets its own strand, so one connection's handlers never run at the same time
    // while several I/O threads serve others.
    core->acceptor->async_accept(asio::make_strand(core->ioc), [core](error_code ec, tcp::socket socket) {
        if (core->stopping || !core->acceptor->is_open()) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly rather than spin.
            core->accept_retry->expires_after(std::chrono::milliseconds(50));
            core->accept_retry->async_wait([core](error_code e) {
                if (!e && !core->stopping) accept_next(core);
            });
            return;
        }
        error_code ig;
        socket.set_option(tcp::no_delay(true), ig);
        if (core->open.load() >= core->options.limits.max_connections && !make_room(core)) {
            refuse_connection(socket);
        } else {
            core->open.fetch_add(1);
            auto connection = std::make_shared<Connection>(core, std::move(socket));
            {
                std::lock_guard lock(core->mutex);
                auto& list = core->connections;
                // Ended connections leave their entry behind; sweep them out now and then.
                if (list.size() >= 2 * std::max<std::size_t>(core->open.load(), 32))
                    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }),
                               list.end());
                list.push_back(connection);
            }
            asio::post(connection->executor(), [connection] { connection->start(); });
            // `stop` may have swept the list just before this connection joined it.
            if (core->stopping) connection->close_async(true);
        }
        // Re-armed after every accept, refused or not, keeping one accept pending.
        accept_next(core);
    });
}

}  // namespace

// ---- HttpServer ----

namespace {

RouteEntry& add_route(HttpServer::Core& core, std::string method, std::string path, Handler handler,
                      RouteOptions options) {
    // Returns a reference into routes so route_prefix and route_pattern can set their fields right
    // after.
    RouteEntry& entry = core.routes.emplace_back();
    entry.method = std::move(method);
    entry.path = std::move(path);
    entry.handler = std::move(handler);
    entry.options = options;
    return entry;
}

}  // namespace

HttpServer::HttpServer(ServerOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

// Stops the server if it is running.
HttpServer::~HttpServer() { stop(); }

void HttpServer::route(std::string method, std::string path, Handler handler, RouteOptions options) {
    add_route(*core_, std::move(method), std::move(path), std::move(handler), options);
}

void HttpServer::route_prefix(std::string method, std::string prefix, Handler handler, RouteOptions options) {
    add_route(*core_, std::move(method), std::move(prefix), std::move(handler), options).prefix = true;
}

void HttpServer::route_pattern(std::string method, const std::string& pattern, Handler handler, RouteOptions options) {
    auto& entry = add_route(*core_, std::move(method), pattern, std::move(handler), options);
    // The pattern is parsed once, at registration; find_route only matches it.
    entry.pattern.emplace(pattern);
}

void HttpServer::set_guard(std::function<std::optional<Response>(const Request&)> guard) {
    core_->guard = std::move(guard);
}

void HttpServer::set_host_rule(HostRule rule) { core_->host_rule = std::move(rule); }

Result<std::uint16_t> HttpServer::listen(const std::string& address, std::uint16_t port) {
    // A server listens once; a second call fails until running is cleared.
    if (core_->running) return make_error("Server already listening");
    error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return make_error(fmt::format("Failed to bind {}:{}: {}", address, port, ec.message()));
    tcp::endpoint endpoint(ip, port);
    core_->acceptor.emplace(asio::make_strand(core_->ioc));
    auto& acceptor = *core_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    // Without SO_REUSEPORT: no other program may share (and steal from) the port.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ig;
        acceptor.close(ig);
        core_->acceptor.reset();
        return make_error(fmt::format("Failed to bind {}:{}: {}", address, port, ec.message()));
    }
    // Read back from the socket, so port 0 reports the port the system chose.
    core_->port = acceptor.local_endpoint(ec).port();
    core_->bound_address = address;
    core_->accept_retry.emplace(acceptor.get_executor());
    // The work guard keeps run() from returning while no work is queued.
    core_->work.emplace(core_->ioc.get_executor());
    core_->running = true;
    accept_next(core_);
    for (unsigned i = 0; i < core_->options.io_threads; ++i)
        core_->threads.emplace_back([core = core_.get()] { core->ioc.run(); });
    return core_->port;
}

// Order: stop accepting, close every connection, wait for blocking handlers, then release the work
// guard and join the threads.
void HttpServer::stop() {
    auto& core = *core_;
    if (!core.running) return;
    core.running = false;
    core.stopping = true;
    // The acceptor is closed on its own strand, where its accept handler runs.
    asio::post(core.acceptor->get_executor(), [&core] {
        error_code ig;
        core.acceptor->close(ig);
        core.accept_retry->cancel();
    });
    {
        std::lock_guard lock(core.mutex);
        for (const auto& weak : core.connections)
            if (auto c = weak.lock()) c->close_async(true);
    }
    {
        // Running handlers now see their client gone; their answers are dropped.
        std::unique_lock lock(core.mutex);
        // Blocking handlers still running finish first; the answers they post are dropped by
        // respond because their connections are closed.
        core.handlers_done.wait(lock, [&] { return core.handlers_running == 0; });
    }
    // Without the guard, run() returns once the queued closes and handlers are done.
    core.work.reset();
    for (auto& t : core.threads) t.join();
    core.threads.clear();
}

std::uint16_t HttpServer::port() const { return core_->port; }

std::size_t HttpServer::open_connections() const { return core_->open.load(); }

}  // namespace lanterna::net
