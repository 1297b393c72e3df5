#pragma once
// The native HTTP service: carries the interface's HTTP requests with libcurl. All transfers share one worker
// thread driving a curl multi handle; at most `max_running` run at once and later ones wait their turn. The
// response head and each body chunk go to the caller as they arrive, and a consumer that falls behind pauses
// its transfer instead of letting chunks pile up.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace lanterna {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestSpec {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;  // raw bytes
};

// Called on the service's worker thread, in order: head at most once, then chunks, then end exactly once.
// They must return quickly: every transfer of the service waits while one runs.
struct HttpCallbacks {
    std::function<void(int status, const HeaderList& headers)> head;
    std::function<void(std::string chunk)> chunk;
    std::function<void(std::optional<std::string> error)> end;
    // Flow control. 0: a chunk counts as taken once `chunk` returns. Otherwise the transfer pauses (and the
    // upstream connection with it) while `window` or more delivered bytes wait for `HttpService::consumed`.
    std::size_t window = 0;
};

inline constexpr const char* kRequestCancelled = "Request cancelled";
// Largest request body the service sends upstream; the page's uploads are far smaller.
inline constexpr std::size_t kMaxRequestBody = 64u * 1024 * 1024;

// Statuses whose responses never carry a body.
bool status_has_body(int status);

// Checks what the page may not choose freely: the method (an RFC 9110 token, so no line breaks reach the
// upstream), the URL's scheme, header names and values, and the body's size.
Status validate_http_request(const HttpRequestSpec& spec);

// Reads the page's request object {method, url, headers: [[k, v]...], body: base64 | null}.
Result<HttpRequestSpec> parse_http_request(const Json& request);

class HttpService {
public:
    explicit HttpService(std::size_t max_running = 64);
    ~HttpService();  // cancels what is still running and waits for it
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Starts the request; the returned id is what `cancel` and `consumed` take. An invalid request ends at once
    // with its error.
    std::uint64_t start(HttpRequestSpec spec, HttpCallbacks callbacks);
    // The request ends with "Request cancelled" unless it had already ended. Unknown ids are ignored.
    void cancel(std::uint64_t id);
    // The consumer has taken `bytes` more of the delivered body off its hands (flow-controlled requests only).
    void consumed(std::uint64_t id, std::size_t bytes);
    // Requests started and not yet ended, waiting ones included.
    std::size_t active() const;

    struct Transfer;

private:
    void run();
    void add(const std::shared_ptr<Transfer>& t);
    void finish(const std::shared_ptr<Transfer>& t, std::optional<std::string> error);
    void wake();

    const std::size_t max_running_;
    void* multi_ = nullptr;  // CURLM*
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Transfer>> transfers_;
    std::deque<std::shared_ptr<Transfer>> waiting_;
    std::vector<std::uint64_t> cancels_;
    std::vector<std::uint64_t> resumes_;
    std::vector<std::shared_ptr<Transfer>> refused_;
    std::size_t running_ = 0;
    std::uint64_t next_id_ = 1;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace lanterna
