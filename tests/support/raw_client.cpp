/*
 * Wraps one blocking TCP socket to a loopback port: sends loop until every byte is written, and
 * reads are bounded by a deadline through poll. read_all gathers bytes until the peer closes or
 * time runs out. read_response keeps pending_ across calls, so bytes of a following answer that
 * arrived together with the current one are kept for the next call. Trickle opens several such
 * clients, sends each its opening, then keeps sending pieces from one thread until stopped.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace lanterna::testing {

using Clock = std::chrono::steady_clock;

RawClient::RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Tests can check this; a client that failed to connect sees its sends fail.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Reset so that a later close, including the destructor's, does not close the descriptor
    // again.
    fd_ = -1;
}

bool RawClient::send(std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, so
        // send can report false.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        // A partial send drops the bytes already written and retries with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool RawClient::wait_readable(Clock::time_point deadline) {
    // Truncated to whole milliseconds, so less than 1 ms left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A hangup also wakes poll; the recv that follows then sees 0 and reports the close.
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
}

Trickle::Trickle(std::uint16_t port, int count, const std::string& opening, std::chrono::milliseconds period,
                 std::function<std::string(int round)> piece) {
    for (int i = 0; i < count; ++i) {
        clients_.push_back(std::make_unique<RawClient>(port));
        // Every client connects and sends its opening on the constructing thread before the sender
        // starts, so afterwards only the sender thread writes.
        clients_.back()->send(opening);
    }
    sender_ = std::thread([this, period, piece = std::move(piece)] {
        for (int round = 0; !done_; ++round) {
            // Taken before sending, so each period is measured from the start of its round.
            auto next = Clock::now() + period;
            // The send result is ignored, so one client the server dropped does not stop the
            // others.
            for (auto& c : clients_) c->send(piece(round));
            // Wakes often, so stopping never waits a whole period.
            while (!done_ && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

void Trickle::stop() {
    // Both loops in the sender check this, so it exits after the current round or within one 20 ms
    // nap.
    done_ = true;
    if (sender_.joinable()) sender_.join();
}

// Ignores pending_, so bytes buffered by an earlier read_response are not part of the result.
std::string RawClient::read_all(std::chrono::milliseconds timeout, bool* eof) {
    std::string out;
    auto deadline = Clock::now() + timeout;
    if (eof) *eof = false;
    while (Clock::now() < deadline) {
        if (!wait_readable(deadline)) break;
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            // A recv error counts as end of stream just like an orderly close.
            if (eof) *eof = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string RawClient::read_response(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending_.substr(0, end + 4);
            auto cl = head.find("Content-Length: ");
            std::size_t size = 0;
            if (cl != std::string::npos) {
                // 16 is the length of "Content-Length: ", and stoul stops at the "\r"; with end
                // 100 and length 20 the answer is complete once 124 bytes are pending.
                std::size_t length = std::stoul(head.substr(cl + 16));
                if (pending_.size() >= end + 4 + length) size = end + 4 + length;
            } else if (head.find("chunked") != std::string::npos) {
                // The terminator is 7 bytes, "\r\n" ending the previous chunk plus "0\r\n\r\n",
                // hence size = last + 7.
                auto last = pending_.find("\r\n0\r\n\r\n", end);
                // An empty chunked body starts with "0\r\n\r\n" right after the head, so there is
                // no preceding "\r\n" to find; setting last to end + 2 makes last + 7 equal end +
                // 4 + 5.
                if (last == std::string::npos && pending_.compare(end + 4, 5, "0\r\n\r\n") == 0) last = end + 2;
                if (last != std::string::npos) size = last + 7;
            } else {
                size = head.size();
            }
            // Zero means the answer is not complete yet, so more is read.
            if (size) {
                std::string answer = pending_.substr(0, size);
                pending_.erase(0, size);
                return answer;
            }
        }
        if (!wait_readable(deadline)) break;
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::string partial = std::move(pending_);
    // A moved-from string has no guaranteed contents, so it is cleared explicitly.
    pending_.clear();
    return partial;
}

int status_of(const std::string& answer) {
    // The prefix check and the 12-character minimum make substr(9, 3) the three status digits,
    // e.g. 404 from "HTTP/1.1 404 Not Found".
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

std::string body_of(const std::string& answer) {
    auto end = answer.find("\r\n\r\n");
    // For a chunked answer the body still includes the chunk framing.
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    // The second field is resident pages; if the file cannot be read both stay 0 and so does the
    // result.
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace lanterna::testing
