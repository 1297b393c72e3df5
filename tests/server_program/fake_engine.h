#pragma once
// A stand-in for the engine on a loopback socket, byte for byte under the test's control: it records every
// request it gets, answers /event as server-sent events one chunk per `release()`, notices the moment the
// proxy closes its connection, never answers /hang, and answers everything else with an echo of the request.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lanterna::testing {

struct SeenRequest {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string header(const std::string& name) const;
    bool has(const std::string& name) const;
};

class FakeEngine {
public:
    FakeEngine();
    ~FakeEngine();
    std::uint16_t port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Lets the event stream send its next chunk ("data: event-{n}\n\n").
    void release();
    std::vector<SeenRequest> requests() const;
    // Event streams whose connection the other side has closed.
    int streams_closed() const { return streams_closed_; }
    int streams_open() const { return streams_open_; }
    // Requests to /hang (never answered) whose connection the other side has closed.
    int held_closed() const { return held_closed_; }

private:
    void serve(int fd);
    void accept_loop();

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SeenRequest> requests_;
    int released_ = 0;
    bool stopping_ = false;
    std::atomic<int> streams_open_{0}, streams_closed_{0}, held_closed_{0};
};

}  // namespace lanterna::testing
