/*
 * Runs a small HTTP server on a loopback port picked by the kernel: one thread accepts connections
 * and starts one thread per connection, each serving a single request. serve() parses the head and
 * body, appends the request to requests_ under mutex_, then branches on the target: /hang is held
 * with no answer, /event streams chunked events paced by release(), and anything else gets one
 * JSON echo before the socket closes. release() and the destructor both signal cv_, which the
 * event loop waits on. The destructor sets stopping_ first, so held and streaming connections end
 * and every thread can be joined.
 */
#include "server_program/fake_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "core/json.h"
#include "core/text.h"

namespace lanterna::testing {

using namespace std::chrono_literals;

// Returns the first value under that name, or an empty string when it is absent, so has() is
// needed to tell the two apart; names must be given lower-case because serve() stores them
// lowered.
std::string SeenRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return "";
}

bool SeenRequest::has(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return true;
    return false;
}

FakeEngine::FakeEngine() {
    // The zeroed address has port 0, so bind lets the kernel pick a free port, which getsockname
    // then reads back into port_.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the listener and port_ are ready.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// stopping_ is set under the lock before notify_all, so a waiting event loop sees it; closing the
// listener makes accept fail so accept_loop returns, and acceptor_ is joined first so connections_
// stops growing before it is walked.
FakeEngine::~FakeEngine() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (auto& t : connections_) t.join();
}

void FakeEngine::release() {
    std::lock_guard lock(mutex_);
    // A running total: the event loop sends events until its own count reaches this number.
    ++released_;
    cv_.notify_all();
}

std::vector<SeenRequest> FakeEngine::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can keep it while more requests arrive.
    return requests_;
}

void FakeEngine::accept_loop() {
    while (true) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // connections_ grows under mutex_, and a connection accepted after stopping_ is set is
        // closed without being served.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

namespace {

bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a send to a peer that has left return an error instead of raising
        // SIGPIPE; a send that returns zero or less ends the call with false.
        auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// True once the peer closed (or reset) the connection; waits at most `wait`.
bool peer_closed(int fd, std::chrono::milliseconds wait) {
    // poll reports the socket readable on data and on a close alike; the peek tells them apart (0
    // or an error means closed) and leaves any pending byte unread. A zero wait polls without
    // blocking.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace

void FakeEngine::serve(int fd) {
    std::string data;
    char buffer[8192];
    std::size_t head_end;
    // A peer that closes before a full head has its socket closed, and nothing is recorded.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return (void)::close(fd);
        data.append(buffer, static_cast<std::size_t>(n));
    }
    SeenRequest seen;
    std::string head = data.substr(0, head_end);
    auto first = head.find("\r\n");
    std::string line = head.substr(0, first);
    seen.method = line.substr(0, line.find(' '));
    // The target is the text between the first and last space, e.g. "GET /session?x=1 HTTP/1.1"
    // gives "/session?x=1".
    seen.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    std::size_t at = first == std::string::npos ? head.size() : first + 2;
    while (at < head.size()) {
        auto end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        auto field = head.substr(at, end - at);
        auto colon = field.find(':');
        if (colon != std::string::npos)
            seen.headers.emplace_back(to_lower_ascii(field.substr(0, colon)), trim(field.substr(colon + 1)));
        at = end + 2;
    }
    // Bytes already read past the head count toward Content-Length; with no Content-Length the
    // body is whatever arrived with the head.
    std::size_t length = seen.has("content-length") ? std::stoul(seen.header("content-length")) : 0;
    seen.body = data.substr(head_end + 4);
    while (seen.body.size() < length) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        seen.body.append(buffer, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        // The request is recorded before any answer, so tests can see /hang and /event while they
        // are still open.
        requests_.push_back(seen);
    }

    if (starts_with(seen.target, "/hang")) {
        // Like a turn that runs for minutes: no answer until the other side gives up.
        while (!peer_closed(fd, 20ms)) {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        ++held_closed_;
        ::close(fd);
        return;
    }
    if (starts_with(seen.target, "/event")) {
        ++streams_open_;
        // Announces chunked encoding, plus a Connection header naming X-Hop and a Keep-Alive
        // header, both of which the proxy is expected to drop.
        send_all(fd,
                 "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                 "Connection: keep-alive, X-Hop\r\nKeep-Alive: timeout=60\r\nX-Hop: per-connection\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n");
        int sent = 0;
        while (true) {
            {
                std::unique_lock lock(mutex_);
                // Wakes on a release or a stop, or else every 20ms, so a closed peer is noticed
                // even when no release comes.
                cv_.wait_for(lock, 20ms, [&] { return released_ > sent || stopping_; });
                if (stopping_) break;
            }
            // Checked before sending, so an event released after the caller has left is never sent
            // and the stream is counted once; a stop ends the loop without counting.
            if (peer_closed(fd, 0ms)) {
                ++streams_closed_;
                break;
            }
            int due;
            {
                std::lock_guard lock(mutex_);
                // Read under the lock, then sent without it, so a slow send never blocks
                // release().
                due = released_;
            }
            for (; sent < due; ++sent) {
                // Each event goes out as one chunk: the size in hex, the event, then CRLF; "data:
                // event-1\n\n" is 15 bytes, so its size line is "f\r\n".
                std::string event = "data: event-" + std::to_string(sent + 1) + "\n\n";
                char size[16];
                std::snprintf(size, sizeof size, "%zx\r\n", event.size());
                send_all(fd, size + event + "\r\n");
            }
        }
        ::close(fd);
        return;
    }

    Json echo = Json::object();
    echo["method"] = seen.method;
    echo["target"] = seen.target;
    echo["body"] = seen.body;
    std::string body = to_compact_json(echo);
    // The reason phrase stays "OK" whatever the status.
    int status = starts_with(seen.target, "/status/418") ? 418 : 200;
    // Every echo carries X-Engine, WWW-Authenticate and Access-Control-Allow-Origin, so the proxy
    // test can see which headers pass through; Connection: close and the exact length end the
    // answer with the socket.
    send_all(fd, "HTTP/1.1 " + std::to_string(status) +
                     " OK\r\nContent-Type: application/json\r\nX-Engine: yes\r\nWWW-Authenticate: Basic realm=x\r\n"
                     "Access-Control-Allow-Origin: http://engine.example\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    ::close(fd);
}

}  // namespace lanterna::testing
