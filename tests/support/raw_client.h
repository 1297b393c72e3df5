#pragma once
// A bare socket client for server tests: it sends exactly the bytes it is given, so it can misbehave.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lanterna::testing {

class RawClient {
public:
    explicit RawClient(std::uint16_t port);
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    void close();
    // False once the server closed or reset the connection.
    bool send(std::string_view data);
    // Reads until the server closes or `timeout` passes; `eof` tells which.
    std::string read_all(std::chrono::milliseconds timeout, bool* eof = nullptr);
    // Reads one answer (Content-Length or chunked body, or a bare head); what arrived so far on timeout.
    std::string read_response(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    int fd() const { return fd_; }

private:
    bool wait_readable(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    bool connected_ = false;
    std::string pending_;
};

// Clients that hold the server up on purpose: each sends `opening`, then `piece(round)` every `period` from a
// thread of its own, until `stop()` or the end of the trickle.
class Trickle {
public:
    Trickle(std::uint16_t port, int count, const std::string& opening, std::chrono::milliseconds period,
            std::function<std::string(int round)> piece);
    ~Trickle() { stop(); }
    Trickle(const Trickle&) = delete;
    Trickle& operator=(const Trickle&) = delete;

    void stop();
    // Reading them while the trickle goes on is fine: only the trickle's thread sends.
    const std::vector<std::unique_ptr<RawClient>>& clients() const { return clients_; }

private:
    std::vector<std::unique_ptr<RawClient>> clients_;
    std::atomic<bool> done_{false};
    std::thread sender_;
};

// Status code of an HTTP/1.1 answer, or 0.
int status_of(const std::string& answer);
std::string body_of(const std::string& answer);
// This process's resident memory.
std::size_t resident_bytes();

}  // namespace lanterna::testing
