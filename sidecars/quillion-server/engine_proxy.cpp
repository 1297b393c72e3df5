/*
 * Forwards a caller's request to the configured engine with libcurl and streams the answer back.
 * `forward` checks the engine, the path's shape and the shared transfer count, then builds a
 * `Transfer` with the URL, filtered headers and body, takes handles from the pool and posts
 * `run_transfer` to the shared executor. It then waits on the Transfer's condition variable until
 * `on_header` marks the head done or `run_transfer` records an error. After that the body flows on
 * the executor thread from `on_body` into the `BodyStream`. Closing the stream cancels the
 * transfer, and `run_transfer` returns the handles to the pool, keeping them for reuse only after
 * a clean finish.
 */
#include "quillion-server/engine_proxy.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "common/answers.h"
#include "common/engine.h"
#include "core/encoding.h"
#include "core/executor.h"
#include "core/http_client.h"
#include "core/text.h"

namespace lanterna::server_program {
namespace {

using namespace std::chrono_literals;

// One request on its way to the engine and back. The handler waits for the head; the body then streams from the
// transfer's own thread into the caller's answer until the engine ends it or the caller leaves.
struct Transfer {
    // Guards `head_done`, `status`, `headers`, `error` and `multi`; `cv` is notified whenever
    // `head_done` turns true.
    std::mutex mutex;
    std::condition_variable cv;
    // Set once, either by `on_header` at the blank line after a final status or by `run_transfer`
    // on failure; `forward` waits for it.
    bool head_done = false;
    int status = 0;
    net::Headers headers;
    std::optional<std::string> error;
    // Atomic so that `on_body` and the transfer loop can read it without taking the mutex.
    std::atomic<bool> cancelled{false};
    CURLM* multi = nullptr;  // set while the loop runs; `cancel` wakes it
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string url, method, body;
    // True for any method but GET and HEAD, and for a GET that carries a body.
    bool send_body = false;
    std::shared_ptr<net::BodyStream> stream;
    // libcurl writes its failure text here through CURLOPT_ERRORBUFFER; `run_transfer` prefers it
    // to `curl_easy_strerror` when it is non-empty.
    char curl_error[CURL_ERROR_SIZE] = {};

    // The flag is set first so that `on_body` refuses further data; the wakeup happens under the
    // lock, so it never reaches a multi handle that `run_transfer` has already cleared and handed
    // back to the pool.
    void cancel() {
        cancelled = true;
        std::lock_guard lock(mutex);
        if (multi) curl_multi_wakeup(multi);
    }
};

std::string lower(std::string_view text) { return to_lower_ascii(text); }

// Connections to the engine outlive one request: a finished transfer leaves its handles (and with them the open
// connection in the multi handle's cache) here for the next one, so a busy caller does not pay a new TCP
// connection, and a port in TIME_WAIT, per request.
class HandlePool {
public:
    struct Handles {
        CURLM* multi = nullptr;
        CURL* easy = nullptr;
    };
    // Hands out the most recently returned pair; with none idle it makes new ones, either of which
    // may be null, which `forward` checks.
    Handles take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                Handles h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        return {curl_multi_init(), curl_easy_init()};
    }
    // `reusable`: the transfer ended cleanly, so its connection may serve another.
    void give(Handles h, bool reusable) {
        // Resetting clears the previous transfer's options, including its callback pointers into a
        // `Transfer` that may soon be freed.
        if (h.easy) curl_easy_reset(h.easy);
        if (reusable && h.multi && h.easy) {
            std::lock_guard lock(mutex_);
            // At most 32 idle pairs are kept; any beyond that are destroyed along with their
            // connections.
            if (idle_.size() < kMaxIdle) {
                idle_.push_back(h);
                return;
            }
        }
        if (h.multi) curl_multi_cleanup(h.multi);
        if (h.easy) curl_easy_cleanup(h.easy);
    }

private:
    static constexpr std::size_t kMaxIdle = 32;
    std::mutex mutex_;
    std::vector<Handles> idle_;
};

// Never destroyed: transfers may still be ending while the program exits.
HandlePool& handle_pool() {
    static auto* pool = new HandlePool();
    return *pool;
}

// Called once per header line, the status line included. "HTTP/1.1 200 OK" gives a status of 200.
// Each new status line clears the collected headers, so only the final answer's headers remain.
// Returning `n` lets libcurl go on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard lock(t->mutex);
    if (starts_with(line, "HTTP/")) {
        auto space = line.find(' ');
        t->status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
        t->headers.clear();
    } else if (line.empty()) {
        // An interim answer (100 Continue) is followed by the real one.
        if (t->status >= 200 && !t->head_done) {
            t->head_done = true;
            t->cv.notify_all();
        }
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        // Splits at the first colon and trims both sides: "Content-Type: text/plain" becomes
        // ("Content-Type", "text/plain").
        t->headers.emplace_back(trim(std::string_view(line).substr(0, colon)),
                                trim(std::string_view(line).substr(colon + 1)));
    }
    return n;
}

// Returning 0, fewer bytes than given, makes libcurl stop the transfer with a write error. That
// happens on cancel or when the stream refuses the write.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->cancelled) return 0;
    // Waits while the caller lags: the engine is then read no further, which is the backpressure.
    if (!t->stream->write(std::string(data, n))) return 0;
    return n;
}

void run_transfer(const std::shared_ptr<Transfer>& t) {
    CURLcode result = CURLE_OK;
    bool done = false;
    // Each round performs, drains finished messages and then polls for up to 1000 ms; a wakeup
    // from `cancel` cuts the poll short.
    while (!t->cancelled) {
        int still = 0;
        if (curl_multi_perform(t->multi, &still) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(t->multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            result = msg->data.result;
            done = true;
        }
        // If `still` reaches 0 without a DONE message, `done` stays false and `result` stays
        // CURLE_OK, which leads to the "closed without an answer" error when no head arrived.
        if (done || still == 0) break;
        curl_multi_poll(t->multi, nullptr, 0, 1000, nullptr);
    }
    HandlePool::Handles handles{t->multi, t->easy};
    {
        std::lock_guard lock(t->mutex);
        // Removing the handle and clearing `multi` under the lock keeps a concurrent `cancel` from
        // waking a handle that is on its way back to the pool.
        curl_multi_remove_handle(t->multi, t->easy);
        t->multi = nullptr;
    }
    handle_pool().give(handles, done && result == CURLE_OK && !t->cancelled);
    curl_slist_free_all(t->header_list);
    bool head_done = false;
    {
        std::lock_guard lock(t->mutex);
        head_done = t->head_done;
        // With no head yet, `forward` is still waiting. The reason recorded is the cancel first,
        // then libcurl's error, then a plain close.
        if (!head_done) {
            if (t->cancelled) {
                t->error = "the request was cancelled";
            } else if (result != CURLE_OK) {
                t->error = t->curl_error[0] ? std::string(t->curl_error) : curl_easy_strerror(result);
            } else {
                t->error = "the engine closed the connection without an answer";
            }
            t->head_done = true;
            t->cv.notify_all();
        }
    }
    // `forward` has already answered 502 or 499 without the stream, so there is nothing to finish.
    if (!head_done) return;
    // `finish` ends the body normally, while `abort` tells the reader that the answer broke off
    // partway.
    if (done && result == CURLE_OK && !t->cancelled)
        t->stream->finish();
    else
        t->stream->abort();
}

// Names a Connection header lists: they belong to that one connection too.
std::set<std::string> connection_listed(const net::Headers& headers) {
    // "Connection: close, X-Foo" yields {"close", "x-foo"}. The names are lowercased to match the
    // lowercased keys they are later checked against.
    std::set<std::string> names;
    for (const auto& [name, value] : headers) {
        if (lower(name) != "connection") continue;
        std::string list = lower(value);
        std::size_t start = 0;
        while (start < list.size()) {
            auto comma = list.find(',', start);
            if (comma == std::string::npos) comma = list.size();
            auto token = trim(std::string_view(list).substr(start, comma - start));
            if (!token.empty()) names.insert(token);
            start = comma + 1;
        }
    }
    return names;
}

}  // namespace

// The lookup is case-insensitive because the name is lowered first.
bool is_hop_by_hop(std::string_view name) {
    static const std::set<std::string> names = {"connection",
                                                "keep-alive",
                                                "proxy-authenticate",
                                                "proxy-authorization",
                                                "proxy-connection",
                                                "te",
                                                "trailer",
                                                "trailers",
                                                "transfer-encoding",
                                                "upgrade",
                                                "host",
                                                "content-length",
                                                "expect"};
    return names.count(lower(name)) > 0;
}

namespace {

// The pieces of `text` between each `separator`, empty ones included, in order.
std::vector<std::string_view> pieces_of(std::string_view text, char separator) {
    // "a//b" gives "a", "", "b"; an empty text gives one empty piece, and a trailing separator
    // gives a trailing empty piece.
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        auto end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

// A query pair's key, decoded as the engine reads it: "%64irectory" is a directory too.
std::string key_of(std::string_view pair) { return percent_decode(pair.substr(0, pair.find('=')), PlusSign::space); }

}  // namespace

// Trace: "/a/./b/../c%20d/" splits into "", "a", ".", "b", "..", "c%20d", "". The kept segments
// are "a" and "c d", which are encoded again, joined, and given a final slash. An empty input, or
// "/", gives "".
std::optional<std::string> canonical_engine_path(std::string_view raw_rest) {
    std::vector<std::string> segments;
    for (auto raw : pieces_of(raw_rest, '/')) {
        std::string segment = percent_decode(raw);
        // A slash or backslash that only appears after decoding would form a segment the engine
        // might split again, so the path is refused.
        if (segment.find_first_of("/\\") != std::string::npos) return std::nullopt;
        if (segment == "..") {
            if (segments.empty()) return std::nullopt;
            segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(std::move(segment));
        }
    }
    std::string out;
    for (const auto& segment : segments) out += "/" + percent_encode(segment);
    // `out` is checked first, so `back()` is never called on an empty `raw_rest`.
    if (!out.empty() && raw_rest.back() == '/') out += '/';
    return out;
}

std::vector<std::string> query_values(std::string_view query, std::string_view name) {
    std::vector<std::string> values;
    for (auto pair : pieces_of(query, '&')) {
        // Keys are compared decoded, so "%64irectory=x" matches "directory". A pair without '='
        // yields an empty value.
        if (pair.empty() || key_of(pair) != name) continue;
        auto eq = pair.find('=');
        values.push_back(eq == std::string_view::npos ? std::string()
                                                      : percent_decode(pair.substr(eq + 1), PlusSign::space));
    }
    return values;
}

// "a=1&directory=x&&b=2" with "/w" becomes "a=1&b=2&directory=" followed by "/w" encoded. Empty
// pairs are dropped, and the directory always comes last.
std::string with_directory(std::string_view query, const std::string& directory) {
    std::string out;
    for (auto pair : pieces_of(query, '&')) {
        if (pair.empty() || key_of(pair) == "directory") continue;
        out += std::string(pair) + "&";
    }
    return out + "directory=" + percent_encode(directory);
}

EngineProxy::EngineProxy(std::optional<EngineTarget> engine, ProxyLimits limits)
    : engine_(std::move(engine)), limits_(limits) {
    // Before any transfer thread exists: the global set-up is not safe to race.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    handle_pool();
}

net::Response EngineProxy::forward(net::Request& request, const std::string& raw_rest,
                                   const std::optional<std::string>& directory) {
    if (!engine_)
        return sidecar::error_answer(503, "engine_unavailable",
                                     "this server was started without an engine (--opencode-base-url)");
    if (!raw_rest.empty() && raw_rest.front() != '/')
        return sidecar::error_answer(404, "not_found", fmt::format("no route for {}", request.path));
    // `fetch_add` returns the old count. With the limit at 256 and 256 running, 256 ≥ 256, so the
    // increment is undone. Every return after this point must decrement, and once the task is
    // posted the executor task does it.
    if (running_->fetch_add(1) >= limits_.max_transfers) {
        running_->fetch_sub(1);
        return sidecar::error_answer(503, "busy", "too many requests to the engine at once; try again shortly");
    }

    auto t = std::make_shared<Transfer>();
    t->stream = std::make_shared<net::BodyStream>(limits_.stream_high_water);
    std::string query = directory ? with_directory(request.query, *directory) : request.query;
    // `raw_rest` is appended as received, not in its canonical form; an empty rest becomes "/".
    t->url = engine_->base_url + (raw_rest.empty() ? "/" : raw_rest) + (query.empty() ? "" : "?" + query);
    t->method = request.method;
    t->body = std::move(request.body);
    t->send_body = !(t->method == "GET" || t->method == "HEAD") || !t->body.empty();

    auto dropped = connection_listed(request.headers);
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        std::string key = lower(name);
        // Names listed in the caller's Connection header are dropped along with the fixed
        // hop-by-hop set.
        if (is_hop_by_hop(key) || dropped.count(key)) continue;
        // The caller's credentials are for this server only; the engine gets its own below.
        if (key == "authorization" || key == "x-quillion-host-token" || key == "cookie") continue;
        // With a workspace chosen, the caller's own directory header is replaced by the one added
        // below, matching the query rewrite.
        if (directory && key == "x-opencode-directory") continue;
        if (key == "content-type") has_content_type = true;
        t->header_list = curl_slist_append(t->header_list, fmt::format("{}: {}", name, value).c_str());
    }
    if (directory)
        t->header_list = curl_slist_append(t->header_list,
                                           fmt::format("x-opencode-directory: {}", percent_encode(*directory)).c_str());
    if (engine_->username && engine_->password)
        t->header_list = curl_slist_append(
            t->header_list,
            fmt::format("Authorization: {}", basic_auth_value(*engine_->username, *engine_->password)).c_str());
    // libcurl would otherwise add a form content type to bodies and hold bodies back for 100 Continue.
    if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    t->header_list = curl_slist_append(t->header_list, "Expect:");

    auto handles = handle_pool().take();
    t->easy = handles.easy;
    t->multi = handles.multi;
    // Handing both handles back as not reusable frees whichever ones exist; the header list and
    // the counter are undone too.
    if (!t->easy || !t->multi) {
        handle_pool().give(handles, false);
        curl_slist_free_all(t->header_list);
        running_->fetch_sub(1);
        return sidecar::error_answer(500, "internal_error", "could not set up the request to the engine");
    }
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string keeps libcurl from using a proxy taken from the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->curl_error);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    // A raw pointer is enough here because the executor task's `shared_ptr` keeps the `Transfer`
    // alive while the callbacks run.
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (t->method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (t->method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    }
    if (t->send_body && t->method != "HEAD") {
        // libcurl reads the body from `t->body` without copying it, so the `Transfer` that owns
        // the body must outlive the transfer.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }
    curl_multi_add_handle(t->multi, e);

    std::weak_ptr<Transfer> weak = t;
    // A weak capture is needed because the `Transfer` owns the stream; a strong one would form a
    // cycle through the stream's callback.
    t->stream->on_close([weak] {
        if (auto alive = weak.lock()) alive->cancel();
    });
    // Copying `running_` lets the count drop even after the proxy is gone.
    Executor::shared().post([running = running_, t] {
        run_transfer(t);
        running->fetch_sub(1);
    });

    // Nothing signals the condition variable when the client leaves, so the wait runs in 100 ms
    // slices to check `client_gone`.
    std::unique_lock lock(t->mutex);
    while (!t->head_done) {
        t->cv.wait_for(lock, 100ms);
        if (!t->head_done && request.client_gone()) {
            lock.unlock();
            // The lock is released before `cancel`, which takes the same mutex. The transfer then
            // winds down on its own thread and records an error that nobody reads.
            t->cancel();
            return sidecar::error_answer(499, "client_gone", "the client went away");
        }
    }
    if (t->error) {
        std::string error = *t->error;
        lock.unlock();
        return sidecar::error_answer(502, "engine_unreachable", fmt::format("the engine did not answer: {}", error));
    }
    // The headers that `streamed` set are cleared. Only the engine's headers are passed on, minus
    // hop-by-hop ones, names listed in Connection, WWW-Authenticate and access-control-*.
    net::Response response = net::Response::streamed(t->status, t->stream, "");
    response.headers.clear();
    auto engine_hops = connection_listed(t->headers);
    for (const auto& [name, value] : t->headers) {
        std::string key = lower(name);
        if (is_hop_by_hop(key) || engine_hops.count(key) || key == "www-authenticate" ||
            starts_with(key, "access-control-"))
            continue;
        response.headers.emplace_back(name, value);
    }
    return response;
}

}  // namespace lanterna::server_program
