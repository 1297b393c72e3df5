#pragma once
// A bare socket client for server tests: it sends exactly the bytes it is given, so it can misbehave.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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

// Status code of an HTTP/1.1 answer, or 0.
int status_of(const std::string& answer);
std::string body_of(const std::string& answer);
// This process's resident memory.
std::size_t resident_bytes();

}  // namespace lanterna::testing
