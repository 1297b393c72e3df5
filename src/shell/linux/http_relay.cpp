/*
 * Bridges one relayed page request to the HTTP service and streams its answer back through a
 * custom GInputStream. answer_http_relay parses the request, starts it on the service and hands
 * WebKit a stream whose RelayState the service's callbacks fill through push. WebKit drains that
 * state with read_async; a read that finds nothing stays pending until push or a cancellation
 * completes it. Closing, finalizing or cancelling the stream cancels the upstream request while it
 * is still running, and the bytes the page takes are reported back to the service as consumed.
 */
#include "shell/linux/http_relay.h"

#include "shell/page_protocol.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace lanterna {
namespace {

// Bytes the page's loader may leave unread before the upstream transfer pauses.
constexpr std::size_t kRelayWindow = 4u * 1024 * 1024;

// What one relayed request has produced and the page has not read yet. Filled on the HTTP service's worker
// thread, drained by WebKit's reads on the main thread.
struct RelayState {
    // Guards the queue, the pending read and the started and ended flags.
    std::mutex mutex;
    std::deque<std::string> chunks;
    std::size_t offset = 0;  // into chunks.front()
    // Set only by a push with end; after it, an empty queue means end of stream or, when error is
    // set, a failed stream.
    bool ended = false;
    std::optional<std::string> error;  // after the head: the stream fails
    // One outstanding read.
    GTask* pending = nullptr;
    // Destination and size of the pending read; meaningful only while a read is being served or is
    // pending.
    void* buffer = nullptr;
    std::size_t count = 0;

    HttpService* service = nullptr;
    std::uint64_t id = 0;
    // True once service.start has been called; cancel_upstream acts only while started and not yet
    // ended.
    bool started = false;

    // Copies what is queued into `out` (at most `size` bytes) with the lock held; answers the bytes taken.
    std::size_t take(void* out, std::size_t size) {
        std::size_t done = 0;
        auto* dst = static_cast<char*>(out);
        while (done < size && !chunks.empty()) {
            auto& front = chunks.front();
            // Example: chunks "abc" and "de" with offset 1 and size 3 copy "bc", drop the first
            // chunk, then copy "d", leaving offset 1 into "de" and returning 3.
            std::size_t n = std::min(size - done, front.size() - offset);
            std::memcpy(dst + done, front.data() + offset, n);  // NOLINT(bugprone-not-null-terminated-result): bytes
            done += n;
            offset += n;
            if (offset == front.size()) {
                chunks.pop_front();
                offset = 0;
            }
        }
        return done;
    }
};

enum class Outcome { Bytes, End, Failed, Wait };

// Serves the pending read from the queue; with the lock held. Answers what the read gets.
Outcome serve(RelayState& s, std::size_t& bytes) {
    // Queued bytes come first, so a stream that has ended, even with an error, still delivers
    // everything queued before it reports end or failure.
    bytes = s.take(s.buffer, s.count);
    if (bytes > 0) return Outcome::Bytes;
    if (!s.ended) return Outcome::Wait;
    return s.error ? Outcome::Failed : Outcome::End;
}

void complete(GTask* task, Outcome outcome, std::size_t bytes, const std::string& error) {
    // Failed completes with the stored message; End completes with 0, which the reader takes as
    // end of stream. The task reference taken by g_task_new is released here.
    if (outcome == Outcome::Failed)
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", error.c_str());
    else
        g_task_return_int(task, outcome == Outcome::Bytes ? gssize(bytes) : 0);
    g_object_unref(task);
}

}  // namespace

}  // namespace lanterna

// A GInputStream over a RelayState.
struct LanternaRelayStream {
    // state points to a heap shared_ptr created in init and deleted in finalize, because GObject
    // zero-fills the instance instead of constructing its members; the service callbacks hold
    // their own copies, so the RelayState can outlive the stream.
    GInputStream parent;
    std::shared_ptr<lanterna::RelayState>* state;
    // The cancellable watched for a waiting read and its handler id; set at most once and released
    // in finalize.
    GCancellable* cancellable;
    gulong cancel_handler;
};
struct LanternaRelayStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(LanternaRelayStream, lanterna_relay_stream, G_TYPE_INPUT_STREAM)

namespace lanterna {
namespace {

LanternaRelayStream* relay_stream(gpointer p) {
    return G_TYPE_CHECK_INSTANCE_CAST(p, lanterna_relay_stream_get_type(), LanternaRelayStream);
}

void cancel_upstream(RelayState& s) {
    // The flags are read under the lock, but the service is called only after the lock is
    // released.
    bool running;
    {
        std::lock_guard lock(s.mutex);
        running = s.started && !s.ended;
    }
    if (running) s.service->cancel(s.id);
}

// The page's load was stopped (abort, reload): fail the waiting read and end the upstream request.
void on_cancelled(GCancellable*, gpointer data) {
    // Copies the shared_ptr so the state stays alive through the handler. Because pending is taken
    // under the lock, exactly one of this handler or push completes a waiting read.
    auto state = *relay_stream(data)->state;
    GTask* task;
    {
        std::lock_guard lock(state->mutex);
        task = state->pending;
        state->pending = nullptr;
    }
    cancel_upstream(*state);
    if (task) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "%s", kRequestCancelled);
        g_object_unref(task);
    }
}

void watch_cancellable(LanternaRelayStream* self, GCancellable* cancellable) {
    // Connects once per stream: a later cancellable, or a null one, leaves the first in place.
    if (!cancellable || self->cancellable) return;
    self->cancellable = G_CANCELLABLE(g_object_ref(cancellable));
    // Runs the handler at once when already cancelled.
    self->cancel_handler = g_cancellable_connect(cancellable, G_CALLBACK(on_cancelled), self, nullptr);
}

void read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer data) {
    auto* self = relay_stream(stream);
    GTask* task = g_task_new(stream, cancellable, callback, data);
    // A read that is already cancelled fails at once and stops the upstream request instead of
    // waiting.
    if (g_cancellable_is_cancelled(cancellable)) {
        cancel_upstream(**self->state);
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "%s", kRequestCancelled);
        g_object_unref(task);
        return;
    }
    auto& s = **self->state;
    Outcome outcome;
    std::size_t bytes = 0;
    std::string error;
    {
        std::lock_guard lock(s.mutex);
        s.buffer = buffer;
        s.count = count;
        outcome = serve(s, bytes);
        // A waiting read keeps the task; its reference now belongs to pending until push or
        // on_cancelled completes it.
        if (outcome == Outcome::Wait) {
            s.pending = task;
        } else if (outcome == Outcome::Failed) {
            error = *s.error;
        }
    }
    if (outcome == Outcome::Wait) {
        watch_cancellable(self, cancellable);
        return;
    }
    // The consumed report and the completion both happen outside the lock.
    if (outcome == Outcome::Bytes) s.service->consumed(s.id, bytes);
    complete(task, outcome, bytes, error);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

// Synchronous reads are not how WebKit reads; answer what is queued without waiting.
gssize read_fn(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    auto& s = **relay_stream(stream)->state;
    std::size_t bytes;
    {
        std::lock_guard lock(s.mutex);
        bytes = s.take(buffer, count);
        // With nothing queued: a failure when the stream ended with an error, WOULD_BLOCK while
        // the request is still running, and 0 on a clean end.
        if (bytes == 0 && s.ended && s.error) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", s.error->c_str());
            return -1;
        }
        if (bytes == 0 && !s.ended) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "No data yet");
            return -1;
        }
    }
    if (bytes) s.service->consumed(s.id, bytes);
    return gssize(bytes);
}

gboolean close_fn(GInputStream* stream, GCancellable*, GError**) {
    cancel_upstream(**relay_stream(stream)->state);
    return TRUE;
}

}  // namespace
}  // namespace lanterna

static void lanterna_relay_stream_finalize(GObject* object) {
    auto* self = lanterna::relay_stream(object);
    if (self->cancellable) {
        g_cancellable_disconnect(self->cancellable, self->cancel_handler);
        g_object_unref(self->cancellable);
    }
    // Deleting the holder drops only this stream's share; callbacks that still hold the state keep
    // it alive until the service stops calling them.
    lanterna::cancel_upstream(**self->state);
    delete self->state;
    G_OBJECT_CLASS(lanterna_relay_stream_parent_class)->finalize(object);
}

static void lanterna_relay_stream_class_init(LanternaRelayStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = lanterna_relay_stream_finalize;
    GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
    stream->read_fn = lanterna::read_fn;
    stream->read_async = lanterna::read_async;
    stream->read_finish = lanterna::read_finish;
    stream->close_fn = lanterna::close_fn;
}

static void lanterna_relay_stream_init(LanternaRelayStream* self) {
    // Each stream starts with its own fresh RelayState.
    self->state = new std::shared_ptr<lanterna::RelayState>(std::make_shared<lanterna::RelayState>());
    self->cancellable = nullptr;
    self->cancel_handler = 0;
}

namespace lanterna {
namespace {

// Queues bytes for the page and serves a waiting read with them.
void push(const std::shared_ptr<RelayState>& s, std::string bytes, bool end, std::optional<std::string> error) {
    GTask* task = nullptr;
    Outcome outcome = Outcome::Wait;
    std::size_t taken = 0;
    std::string failure;
    {
        std::lock_guard lock(s->mutex);
        // Empty bytes are not queued, so an end-only push adds no chunk.
        if (!bytes.empty()) s->chunks.push_back(std::move(bytes));
        if (end) {
            s->ended = true;
            s->error = std::move(error);
        }
        // Only a waiting read is served here; without one, the bytes stay in the queue for the
        // next read_async.
        if (s->pending) {
            outcome = serve(*s, taken);
            if (outcome != Outcome::Wait) {
                task = s->pending;
                s->pending = nullptr;
                if (outcome == Outcome::Failed) failure = *s->error;
            }
        }
    }
    // As in read_async, the read is completed only after the lock is released.
    if (!task) return;
    if (outcome == Outcome::Bytes) s->service->consumed(s->id, taken);
    complete(task, outcome, taken, failure);
}

// Reads the whole upload synchronously in 64 KiB steps. When the request has no body stream, it
// returns no error and leaves has_body false; a read failure or a body larger than kMaxRequestBody
// stops the loop with a message, and what was already appended stays in body.
std::optional<std::string> read_body(WebKitURISchemeRequest* request, std::string& body, bool& has_body) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return std::nullopt;
    has_body = true;
    char buffer[64 * 1024];
    std::optional<std::string> error;
    for (;;) {
        GError* failure = nullptr;
        gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &failure);
        if (n < 0) {
            error = std::string("Failed to read the request body: ") + (failure ? failure->message : "unknown error");
            if (failure) g_error_free(failure);
            break;
        }
        if (n == 0) break;
        if (body.size() + std::size_t(n) > kMaxRequestBody) {
            error = fmt::format("Invalid HTTP request: body is larger than the {} MB limit",
                                kMaxRequestBody / (1024 * 1024));
            break;
        }
        body.append(buffer, std::size_t(n));
    }
    // Releases the reference WebKit hands over with the body stream.
    g_object_unref(stream);
    return error;
}

Result<HttpRequestSpec> read_request(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // The description header holds URI-encoded JSON; a missing header, a bad encoding or bad JSON
    // each gives an error result.
    const char* encoded = headers ? soup_message_headers_get_one(headers, "x-lanterna-request") : nullptr;
    if (!encoded) return make_error("Invalid HTTP request: the request description is missing");
    char* text = g_uri_unescape_string(encoded, nullptr);
    if (!text) return make_error("Invalid HTTP request: the request description is not URI-encoded");
    auto parsed = parse_json(text);
    g_free(text);
    if (!parsed.ok()) return make_error("Invalid HTTP request: " + parsed.error());
    // A body in the description is dropped, so the upload can come only from the POST body.
    if (parsed->is_object()) parsed->erase("body");
    TRY(HttpRequestSpec spec, parse_http_request(*parsed));
    std::string body;
    bool has_body = false;
    if (auto error = read_body(request, body, has_body)) return make_error(*error);
    // An empty upload is no upload: the page's fetch sends none for GET and HEAD.
    if (has_body && !body.empty()) spec.body = std::move(body);
    TRY_STATUS(validate_http_request(spec));
    return spec;
}

}  // namespace

void answer_http_relay(WebKitURISchemeRequest* request, HttpService& service) {
    // This reference is released at the end, after the response has taken the stream.
    auto* stream = static_cast<LanternaRelayStream*>(g_object_new(lanterna_relay_stream_get_type(), nullptr));
    // A local share of the state, which the callbacks below capture.
    std::shared_ptr<RelayState> state = *stream->state;
    state->service = &service;

    auto spec = read_request(request);
    if (!spec.ok()) {
        // An invalid request never reaches the service: the page gets one head frame that carries
        // the error, then end of stream.
        push(state, relay_head_frame(Json{{"error", spec.error()}}), true, std::nullopt);
    } else {
        // Whether the head went out decides how a failure reaches the page: in a head frame, or as a broken body.
        auto head_seen = std::make_shared<std::atomic<bool>>(false);
        HttpCallbacks callbacks;
        callbacks.window = kRelayWindow;
        // The head callback sets the flag before it queues its frame, so a later end knows that a
        // failure must break the body instead.
        callbacks.head = [state, head_seen](int status, const HeaderList& headers) {
            *head_seen = true;
            Json pairs = Json::array();
            // Headers become [[name, value], ...] pairs, as the head frame expects.
            for (const auto& [k, v] : headers) pairs.push_back(Json::array({k, v}));
            push(state, relay_head_frame(Json{{"status", status}, {"headers", pairs}}), false, std::nullopt);
        };
        callbacks.chunk = [state](std::string chunk) { push(state, std::move(chunk), false, std::nullopt); };
        // Example: a connection failure before any response gives a head frame with {error}; a
        // failure after the head ends the stream with that error, and the page's read sees a
        // broken body.
        callbacks.end = [state, head_seen](std::optional<std::string> error) {
            if (error && !*head_seen)
                push(state, relay_head_frame(Json{{"error", *error}}), true, std::nullopt);
            else
                push(state, {}, true, std::move(error));
        };
        // Held across the start: the worker's first callback must find the id it reports consumption under.
        std::lock_guard lock(state->mutex);
        state->started = true;
        state->id = service.start(std::move(*spec), std::move(callbacks));
    }

    // Length -1 leaves the size unknown, so WebKit reads until the stream ends; no-store keeps
    // relayed answers out of the cache.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), -1);
    webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace lanterna
