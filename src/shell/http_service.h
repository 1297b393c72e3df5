#pragma once
// The native HTTP service: carries the interface's HTTP requests with libcurl, one thread per request,
// handing the response head and each body chunk to the caller as they arrive.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// Called on the request's own thread, in order: head at most once, then chunks, then end exactly once.
struct HttpCallbacks {
    std::function<void(int status, const HeaderList& headers)> head;
    std::function<void(std::string chunk)> chunk;
    std::function<void(std::optional<std::string> error)> end;
};

inline constexpr const char* kRequestCancelled = "Request cancelled";

// Statuses whose responses never carry a body.
bool status_has_body(int status);

// Reads the page's request object {method, url, headers: [[k, v]...], body: base64 | null}.
Result<HttpRequestSpec> parse_http_request(const Json& request);

class HttpService {
public:
    HttpService();
    ~HttpService();  // cancels what is still running and waits for it
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Starts the request; the returned id is what `cancel` takes.
    std::uint64_t start(HttpRequestSpec spec, HttpCallbacks callbacks);
    // The request ends with "Request cancelled" unless it had already ended. Unknown ids are ignored.
    void cancel(std::uint64_t id);
    std::size_t active() const;

    struct Transfer;

private:
    void finished(std::uint64_t id);

    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Transfer>> transfers_;
    std::uint64_t next_id_ = 1;
};

}  // namespace lanterna
