#include "shell/http_service.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/text.h"
#include "shell/base64.h"

namespace lanterna {

bool status_has_body(int status) {
    return status != 101 && status != 103 && status != 204 && status != 205 && status != 304;
}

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
    auto lower = to_lower_ascii(spec.url);
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
        return make_error("Invalid HTTP request: only http and https URLs are allowed");
    auto headers = request.find("headers");
    if (headers != request.end() && !headers->is_null()) {
        if (!headers->is_array()) return make_error("Invalid HTTP request: headers must be an array of pairs");
        for (const auto& pair : *headers) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return make_error("Invalid HTTP request: headers must be an array of pairs");
            auto name = pair[0].get<std::string>();
            auto value = pair[1].get<std::string>();
            if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
                return make_error("Invalid HTTP request: header " + name + " is malformed");
            spec.headers.emplace_back(std::move(name), std::move(value));
        }
    }
    auto body = request.find("body");
    if (body != request.end() && !body->is_null()) {
        if (!body->is_string()) return make_error("Invalid HTTP request: body must be base64 text");
        auto bytes = base64_decode(body->get<std::string>());
        if (!bytes) return make_error("Invalid HTTP request: body must be base64 text");
        spec.body = std::move(*bytes);
    }
    return spec;
}

namespace {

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

bool is_followed_redirect(int status, const HeaderList& headers) {
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
    for (const auto& [k, _] : headers)
        if (to_lower_ascii(k) == "location") return true;
    return false;
}

}  // namespace

struct HttpService::Transfer {
    std::uint64_t id = 0;
    HttpRequestSpec spec;
    HttpCallbacks callbacks;
    CURLM* multi = nullptr;
    std::atomic<bool> cancelled{false};

    int status = 0;
    HeaderList headers;
    bool head_sent = false;
    bool decoded = false;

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

    static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        size_t n = size * count;
        if (self->cancelled) return 0;
        std::string line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            auto space = line.find(' ');
            self->status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
            self->headers.clear();
            self->decoded = false;
            return n;
        }
        if (line.empty()) {
            bool interim = self->status >= 100 && self->status < 200 && self->status != 101;
            if (!interim && !is_followed_redirect(self->status, self->headers)) self->send_head();
            return n;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) return n;
        std::string name = line.substr(0, colon);
        std::string value = trim(line.substr(colon + 1));
        if (to_lower_ascii(name) == "content-encoding" && !value.empty() && to_lower_ascii(value) != "identity")
            self->decoded = true;
        self->headers.emplace_back(std::move(name), std::move(value));
        return n;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        size_t n = size * count;
        if (self->cancelled) return 0;
        self->send_head();
        if (!status_has_body(self->status) || n == 0) return n;
        if (self->callbacks.chunk) self->callbacks.chunk(std::string(data, n));
        return n;
    }

    std::optional<std::string> run() {
        CURL* easy = curl_easy_init();
        if (!easy) return std::string("Failed to send request: cannot create a transfer");
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_slist* list = nullptr;
        for (const auto& [k, v] : spec.headers) {
            if (managed_header(k)) continue;
            list = curl_slist_append(list, (k + ": " + v).c_str());
        }
        // Without this libcurl waits for "100 Continue" before sending larger bodies.
        list = curl_slist_append(list, "Expect:");
        // libcurl would label a body form data; the page's own request carried no type unless it set one.
        bool has_type = false;
        for (const auto& [k, _] : spec.headers) has_type = has_type || to_lower_ascii(k) == "content-type";
        if (!has_type) list = curl_slist_append(list, "Content-Type:");

        curl_easy_setopt(easy, CURLOPT_URL, spec.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
        curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        if (spec.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (spec.method != "GET" || spec.body) {
            if (spec.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
            if (spec.body || spec.method == "POST") {
                const std::string& body = spec.body ? *spec.body : std::string();
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
                curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
            }
        }

        curl_multi_add_handle(multi, easy);
        int running = 1;
        CURLcode result = CURLE_OK;
        while (running && !cancelled) {
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
                break;
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            if (running && !cancelled) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        curl_slist_free_all(list);

        if (cancelled) return std::string(kRequestCancelled);
        if (result != CURLE_OK) {
            std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(result);
            return "Failed to send request: " + detail;
        }
        send_head();
        return std::nullopt;
    }
};

HttpService::HttpService() { init_curl_once(); }

HttpService::~HttpService() {
    std::vector<std::shared_ptr<Transfer>> running;
    {
        std::lock_guard lock(mutex_);
        for (auto& [_, t] : transfers_) running.push_back(t);
    }
    for (auto& t : running) cancel(t->id);
    // The threads only touch `this` in `finished`; wait until the last one has passed it.
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (transfers_.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::uint64_t HttpService::start(HttpRequestSpec spec, HttpCallbacks callbacks) {
    auto transfer = std::make_shared<Transfer>();
    transfer->spec = std::move(spec);
    transfer->callbacks = std::move(callbacks);
    transfer->multi = curl_multi_init();
    {
        std::lock_guard lock(mutex_);
        transfer->id = next_id_++;
        transfers_.emplace(transfer->id, transfer);
    }
    std::thread([this, transfer] {
        auto error = transfer->run();
        {
            std::lock_guard lock(mutex_);
            curl_multi_cleanup(transfer->multi);
            transfer->multi = nullptr;
        }
        if (transfer->callbacks.end) transfer->callbacks.end(std::move(error));
        finished(transfer->id);
    }).detach();
    return transfer->id;
}

void HttpService::cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    it->second->cancelled = true;
    // Under the lock: the thread removes itself (and frees the multi handle) only after `finished` takes it.
    if (it->second->multi) curl_multi_wakeup(it->second->multi);
}

std::size_t HttpService::active() const {
    std::lock_guard lock(mutex_);
    return transfers_.size();
}

void HttpService::finished(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    transfers_.erase(id);
}

}  // namespace lanterna
