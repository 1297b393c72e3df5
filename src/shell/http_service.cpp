/*
 * Checks and parses the page's HTTP requests, then carries them through libcurl on one worker
 * thread. start registers a Transfer in transfers_ under the mutex, adds it to either refused_ or
 * waiting_, and wakes the worker; cancel and consumed likewise queue ids in cancels_ and resumes_.
 * On each turn, run drains these queues under the lock, admits waiting transfers while running_ is
 * below max_running_, acts on them outside the lock and drives the multi handle. Transfer's
 * libcurl callbacks turn the raw response into one filtered head plus body chunks. finish releases
 * the libcurl resources, reports end and frees the running slot.
 */
#include "shell/http_service.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "core/encoding.h"
#include "core/text.h"

namespace lanterna {

// on_body counts the bytes of these statuses as handled but never delivers them as chunks.
bool status_has_body(int status) {
    return status != 101 && status != 103 && status != 204 && status != 205 && status != 304;
}

namespace {

// Accepts the RFC 9110 token characters: letters and digits as std::isalnum sees them, plus the
// listed symbols. A space or control byte makes a method invalid.
bool is_tchar(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~': return true;
        default: return false;
    }
}

// ASCII-escaped JSON text: a refused value shows its line breaks instead of breaking the message.
std::string quoted(const std::string& text) { return Json(text).dump(-1, ' ', true, Json::error_handler_t::replace); }

}  // namespace

Status validate_http_request(const HttpRequestSpec& spec) {
    if (spec.method.empty() || !std::all_of(spec.method.begin(), spec.method.end(),
                                            [](char c) { return is_tchar(static_cast<unsigned char>(c)); }))
        return make_error("Invalid HTTP method: " + quoted(spec.method) +
                          " (only letters, digits and !#$%&'*+-.^_`|~ are allowed)");
    auto lower = to_lower_ascii(spec.url);
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
        return make_error("Invalid HTTP request: only http and https URLs are allowed");
    // The explicit length of 3 keeps the NUL in the search set; a plain C string literal would end
    // at it.
    if (spec.url.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return make_error("Invalid HTTP request: url must not contain line breaks");
    for (const auto& [name, value] : spec.headers) {
        if (name.empty() || name.find_first_of(std::string("\r\n:\0", 4)) != std::string::npos ||
            value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            return make_error("Invalid HTTP request: header " + name + " is malformed");
    }
    // A body of exactly kMaxRequestBody bytes (64 MiB) is still allowed; the message divides by
    // 1024*1024 to print 64.
    if (spec.body && spec.body->size() > kMaxRequestBody)
        return make_error(
            fmt::format("Invalid HTTP request: body is larger than the {} MB limit", kMaxRequestBody / (1024 * 1024)));
    return ok_status();
}

// A missing or null method stays "GET". Every method is uppercased before validation, so "post"
// becomes "POST" and matches the HEAD, GET and POST branches in prepare.
Result<HttpRequestSpec> parse_http_request(const Json& request) {
    if (!request.is_object()) return make_error("Invalid HTTP request: expected an object");
    HttpRequestSpec spec;
    auto method = request.find("method");
    if (method != request.end() && !method->is_null()) {
        if (!method->is_string() || method->get<std::string>().empty())
            return make_error("Invalid HTTP request: method must be a string");
        spec.method = method->get<std::string>();
    }
    for (char& c : spec.method) c = char(std::toupper(static_cast<unsigned char>(c)));
    auto url = request.find("url");
    if (url == request.end() || !url->is_string()) return make_error("Invalid HTTP request: url must be a string");
    spec.url = url->get<std::string>();
    auto headers = request.find("headers");
    if (headers != request.end() && !headers->is_null()) {
        if (!headers->is_array()) return make_error("Invalid HTTP request: headers must be an array of pairs");
        // Headers keep their order and any duplicates; each one must be a two-string array such as
        // ["Accept", "text/plain"].
        for (const auto& pair : *headers) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return make_error("Invalid HTTP request: headers must be an array of pairs");
            spec.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
    }
    auto body = request.find("body");
    if (body != request.end() && !body->is_null()) {
        if (!body->is_string()) return make_error("Invalid HTTP request: body must be base64 text");
        const auto& text = body->get_ref<const std::string&>();
        // Refused before decoding: an oversized body costs nothing more than its text.
        if (text.size() / 4 * 3 > kMaxRequestBody + 2)
            return make_error(fmt::format("Invalid HTTP request: body is larger than the {} MB limit",
                                          kMaxRequestBody / (1024 * 1024)));
        auto bytes = base64_decode(text);
        if (!bytes) return make_error("Invalid HTTP request: body must be base64 text");
        spec.body = std::move(*bytes);
    }
    // Validation sees the uppercased method and the decoded bytes, so the exact size limit applies
    // to what would be sent.
    TRY_STATUS(validate_http_request(spec));
    return spec;
}

namespace {

// libcurl's global setup runs once per process, however many services are constructed.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Headers that libcurl sets itself from the transfer; the page's values would contradict them.
bool managed_header(const std::string& name) {
    auto n = to_lower_ascii(name);
    return n == "host" || n == "content-length" || n == "connection" || n == "transfer-encoding" ||
           n == "accept-encoding" || n == "expect" || n == "keep-alive" || n == "upgrade";
}

// With FOLLOWLOCATION on, libcurl follows a 3xx that carries Location. That head is withheld, so
// the page sees only the final response.
bool is_followed_redirect(int status, const HeaderList& headers) {
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
    for (const auto& [k, _] : headers)
        if (to_lower_ascii(k) == "location") return true;
    return false;
}

}  // namespace

// Holds one request's state, shared through shared_ptr by the service's map and queues. The
// atomics connect the worker thread with the threads that call cancel and consumed.
struct HttpService::Transfer {
    std::uint64_t id = 0;
    HttpRequestSpec spec;
    HttpCallbacks callbacks;
    std::optional<std::string> refused;  // set when the request never starts
    bool counted = false;                // holds one of the running slots (guarded by the service's mutex)

    // Worker thread only.
    CURL* easy = nullptr;
    curl_slist* list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {0};
    int status = 0;
    HeaderList headers;
    bool head_sent = false;
    bool decoded = false;

    std::atomic<bool> cancelled{false};
    // Flow control, shared with the consumer's thread: bytes delivered and not yet consumed, and whether the
    // worker paused the transfer for them.
    std::atomic<std::size_t> in_flight{0};
    std::atomic<bool> paused{false};

    // Called when the final header block ends, before the first body bytes, and on success;
    // head_sent turns every call after the first into a no-op.
    void send_head() {
        if (head_sent) return;
        head_sent = true;
        HeaderList out;
        for (auto& [k, v] : headers) {
            auto lower = to_lower_ascii(k);
            // libcurl already undid the content coding, so the page must not see it (or the old length).
            if (decoded && (lower == "content-encoding" || lower == "content-length")) continue;
            // Hop-by-hop headers described the upstream connection, not the response.
            if (lower == "connection" || lower == "keep-alive" || lower == "transfer-encoding" || lower == "te" ||
                lower == "trailer" || lower == "proxy-connection")
                continue;
            out.emplace_back(k, v);
        }
        if (callbacks.head) callbacks.head(status, out);
    }

    // libcurl calls this once per header line, including the status line of every hop. Returning 0
    // after a cancel makes libcurl abort the transfer with an error.
    static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        size_t n = size * count;
        if (self->cancelled) return 0;
        std::string line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // A status line starts a new response, such as a redirect hop or an interim reply, so
        // earlier headers are dropped. "HTTP/1.1 301 Moved" gives 301, and a line with no space
        // gives 0.
        if (line.rfind("HTTP/", 0) == 0) {
            auto space = line.find(' ');
            self->status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
            self->headers.clear();
            self->decoded = false;
            return n;
        }
        // The blank line ends a header block. An interim 1xx (anything but 101) or a followed
        // redirect stays silent; any other block becomes the head.
        if (line.empty()) {
            bool interim = self->status >= 100 && self->status < 200 && self->status != 101;
            if (!interim && !is_followed_redirect(self->status, self->headers)) self->send_head();
            return n;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) return n;
        std::string name = line.substr(0, colon);
        std::string value = trim(line.substr(colon + 1));
        // Because ACCEPT_ENCODING is set, libcurl decodes compressed bodies, so a coding such as
        // gzip tells send_head to drop the stale headers.
        if (to_lower_ascii(name) == "content-encoding" && !value.empty() && to_lower_ascii(value) != "identity")
            self->decoded = true;
        self->headers.emplace_back(std::move(name), std::move(value));
        return n;
    }

    // Returning CURL_WRITEFUNC_PAUSE pauses the transfer, and libcurl offers the same bytes again
    // once it is resumed, so nothing is lost.
    static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        size_t n = size * count;
        if (self->cancelled) return 0;
        self->send_head();
        if (!status_has_body(self->status) || n == 0) return n;
        if (std::size_t window = self->callbacks.window) {
            // Mark first, then look: a consumer that drains meanwhile either sees the mark and resumes us, or
            // its drain shows here and we do not pause at all.
            self->paused = true;
            if (self->in_flight.load() >= window) return CURL_WRITEFUNC_PAUSE;
            self->paused = false;
            // in_flight can pass the window by one chunk. With a 1 MiB window and 900 KiB in
            // flight, a 256 KiB chunk is still delivered, bringing the total to 1156 KiB; only the
            // next chunk pauses.
            self->in_flight += n;
        }
        if (self->callbacks.chunk) self->callbacks.chunk(std::string(data, n));
        return n;
    }

    // Builds the libcurl transfer; false when libcurl cannot make one.
    bool prepare() {
        // A failure here reaches add, which ends the transfer with an error.
        easy = curl_easy_init();
        if (!easy) return false;
        // Headers that managed_header names are left to libcurl; the rest go out in order as
        // "Name: value".
        for (const auto& [k, v] : spec.headers) {
            if (managed_header(k)) continue;
            list = curl_slist_append(list, fmt::format("{}: {}", k, v).c_str());
        }
        // Without this libcurl waits for "100 Continue" before sending larger bodies.
        list = curl_slist_append(list, "Expect:");
        // libcurl would label a body form data; the page's own request carried no type unless it set one.
        bool has_type = false;
        for (const auto& [k, _] : spec.headers) has_type = has_type || to_lower_ascii(k) == "content-type";
        if (!has_type) list = curl_slist_append(list, "Content-Type:");

        // Stores this Transfer in the handle so run can map a finished easy handle back to its id.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
        curl_easy_setopt(easy, CURLOPT_URL, spec.url.c_str());
        // Both the first URL and every redirect are limited to http and https.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        // Keeps libcurl from using signals, which it needs when running off the main thread.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // An empty string makes libcurl offer and decode every encoding it supports.
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
        // Only connecting is limited to 30 seconds; a transfer that has connected has no overall
        // time limit here.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
        curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        // HEAD uses NOBODY. A plain GET needs nothing more, while any other method, or a GET with
        // a body, is set by name. For example, DELETE without a body sets only CUSTOMREQUEST, and
        // POST without one sends an empty body.
        if (spec.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (spec.method != "GET" || spec.body) {
            if (spec.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
            if (spec.body || spec.method == "POST") {
                if (!spec.body) spec.body.emplace();
                // The body lives in the transfer until libcurl is done with it: no copy.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body->size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, spec.body->data());
            }
        }
        return true;
    }

    // The handle leaves the multi and is cleaned up before the header list and body it points to
    // are freed. A second call only frees null pointers.
    void release(CURLM* multi) {
        if (easy) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        curl_slist_free_all(list);
        list = nullptr;
        spec.body.reset();
    }
};

// A limit of 0 is raised to 1 so waiting transfers can still start. worker_ is declared last, so
// the thread starts only after multi_ and the other members are ready.
HttpService::HttpService(std::size_t max_running) : max_running_(max_running == 0 ? 1 : max_running) {
    init_curl_once();
    multi_ = curl_multi_init();
    worker_ = std::thread([this] { run(); });
}

// Every transfer, waiting or running, is marked and queued for cancelling. run finishes them and
// returns once transfers_ is empty, and only after join is the multi handle freed.
HttpService::~HttpService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [id, t] : transfers_) {
            t->cancelled = true;
            cancels_.push_back(id);
        }
    }
    wake();
    worker_.join();
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

// Interrupts curl_multi_poll in run, so queued work is seen at once instead of after the
// one-second timeout.
void HttpService::wake() { curl_multi_wakeup(static_cast<CURLM*>(multi_)); }

// An invalid spec still gets an id and an entry in transfers_; the worker reports its validation
// error through end. Ids start at 1 and only grow.
std::uint64_t HttpService::start(HttpRequestSpec spec, HttpCallbacks callbacks) {
    auto transfer = std::make_shared<Transfer>();
    if (auto status = validate_http_request(spec); !status.ok()) transfer->refused = status.error();
    transfer->spec = std::move(spec);
    transfer->callbacks = std::move(callbacks);
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = transfer->id = next_id_++;
        transfers_.emplace(id, transfer);
        if (transfer->refused)
            refused_.push_back(transfer);
        else
            waiting_.push_back(transfer);
    }
    wake();
    return id;
}

// Only marks and queues the transfer; the worker ends it, and the flag also makes the libcurl
// callbacks abort. A repeated cancel returns early.
void HttpService::cancel(std::uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        auto it = transfers_.find(id);
        if (it == transfers_.end() || it->second->cancelled) return;
        it->second->cancelled = true;
        cancels_.push_back(id);
    }
    wake();
}

// Lowers in_flight without going below zero, then queues a resume for a paused transfer once less
// than half the window is left. With a window of 1048576 and 800000 bytes in flight, consuming
// 300000 leaves 500000, which is below 524289, so a resume is queued.
void HttpService::consumed(std::uint64_t id, std::size_t bytes) {
    std::shared_ptr<Transfer> t;
    {
        std::lock_guard lock(mutex_);
        auto it = transfers_.find(id);
        if (it == transfers_.end()) return;
        t = it->second;
    }
    std::size_t window = t->callbacks.window;
    if (window == 0) return;
    std::size_t before = t->in_flight.load();
    std::size_t take;
    // A failed compare_exchange_weak reloads before, so take is recomputed against the worker's
    // concurrent additions.
    do {
        take = std::min(before, bytes);
    } while (!t->in_flight.compare_exchange_weak(before, before - take));
    // curl_easy_pause is left to the worker, which drives the handle. If the transfer is no longer
    // paused by then, the exchange in run drops the resume.
    if (t->paused.load() && before - take < window / 2 + 1) {
        {
            std::lock_guard lock(mutex_);
            resumes_.push_back(id);
        }
        wake();
    }
}

// Counts refused and waiting transfers too, each until its end callback has run.
std::size_t HttpService::active() const {
    std::lock_guard lock(mutex_);
    return transfers_.size();
}

void HttpService::add(const std::shared_ptr<Transfer>& t) {
    // Failures go through finish, so the slot taken in run is given back and end still reports the
    // error.
    if (!t->prepare()) return finish(t, std::string("Failed to send request: cannot create a transfer"));
    CURLMcode mc = curl_multi_add_handle(static_cast<CURLM*>(multi_), t->easy);
    if (mc != CURLM_OK) return finish(t, "Failed to send request: " + std::string(curl_multi_strerror(mc)));
}

// end runs before mutex_ is taken, so it may call start, cancel or consumed without deadlocking.
void HttpService::finish(const std::shared_ptr<Transfer>& t, std::optional<std::string> error) {
    t->release(static_cast<CURLM*>(multi_));
    if (t->callbacks.end) t->callbacks.end(std::move(error));
    std::lock_guard lock(mutex_);
    transfers_.erase(t->id);
    if (t->counted) {
        t->counted = false;
        --running_;
    }
}

// Each turn takes queued work under the lock, acts on it outside the lock, lets libcurl progress,
// collects finished transfers, then polls.
void HttpService::run() {
    auto* multi = static_cast<CURLM*>(multi_);
    for (;;) {
        std::vector<std::shared_ptr<Transfer>> to_add, refused, cancelled, resumed;
        {
            std::lock_guard lock(mutex_);
            // The loop leaves only during shutdown, and only once every transfer has been
            // finished.
            if (stopping_ && transfers_.empty()) break;
            refused.swap(refused_);
            for (auto id : cancels_) {
                auto it = transfers_.find(id);
                if (it != transfers_.end()) cancelled.push_back(it->second);
            }
            cancels_.clear();
            for (auto id : resumes_) {
                auto it = transfers_.find(id);
                if (it != transfers_.end()) resumed.push_back(it->second);
            }
            resumes_.clear();
            // Cancelled while waiting: never started, ends below.
            std::erase_if(waiting_, [](const std::shared_ptr<Transfer>& t) { return t->cancelled.load(); });
            // Waiting transfers start in the order they arrived; counted records which transfers
            // finish must give a slot back for.
            while (running_ < max_running_ && !waiting_.empty()) {
                to_add.push_back(waiting_.front());
                waiting_.front()->counted = true;
                waiting_.pop_front();
                ++running_;
            }
        }
        for (auto& t : refused) finish(t, t->refused);
        // A running transfer that was cancelled is ended here and its handle removed, without
        // waiting for libcurl to report it.
        for (auto& t : cancelled) finish(t, std::string(kRequestCancelled));
        // One cancelled meanwhile is ended by its queued cancel on the next turn.
        for (auto& t : to_add)
            if (!t->cancelled) add(t);
        // exchange(false) lets only the first of several resumes unpause the transfer, and easy is
        // null once it has ended.
        for (auto& t : resumed)
            if (t->easy && t->paused.exchange(false)) curl_easy_pause(t->easy, CURLPAUSE_CONT);

        int still = 0;
        // This call advances every transfer and runs the header and body callbacks on this thread.
        curl_multi_perform(multi, &still);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* raw = nullptr;
            // The raw pointer is used only for its id; a transfer no longer in transfers_ has
            // already been finished and is skipped.
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
            CURLcode result = msg->data.result;
            std::shared_ptr<Transfer> t;
            {
                std::lock_guard lock(mutex_);
                auto it = transfers_.find(raw->id);
                if (it != transfers_.end()) t = it->second;
            }
            if (!t) continue;
            // A cancelled transfer reports cancellation instead of the write error its aborted
            // callbacks caused.
            if (t->cancelled) {
                finish(t, std::string(kRequestCancelled));
            } else if (result != CURLE_OK) {
                // errbuf holds libcurl's detailed message when it wrote one; otherwise the generic
                // text for the code is used.
                std::string detail = t->errbuf[0] ? t->errbuf : curl_easy_strerror(result);
                finish(t, "Failed to send request: " + detail);
            } else {
                // Ensures that head comes before end on success; it does nothing if head was
                // already sent.
                t->send_head();
                finish(t, std::nullopt);
            }
        }
        {
            // Checked again after this turn's finishes, so shutdown does not wait out a poll.
            std::lock_guard lock(mutex_);
            if (stopping_ && transfers_.empty()) break;
        }
        // Waits for socket activity, a wake, or 1000 ms.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
}

}  // namespace lanterna
