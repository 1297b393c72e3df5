/*
 * Tests and picks IPv4 TCP ports by binding a throwaway listener, and reports the host name and
 * the first non-loopback IPv4 address. bind_listener is the shared core: try_bind keeps only its
 * success, and system_assigned_port asks it for port 0. The socket is closed on return in both
 * cases, so the port is free again when the caller uses it.
 */
#include "platform/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

namespace lanterna::platform {
namespace {

// Closes the descriptor on every return path of bind_listener, successful or not.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

Result<std::uint16_t> bind_listener(const std::string& host, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return make_error("invalid IPv4 address: " + host);
    Socket s;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return make_error(errno_text(errno));
    // As servers bind: a port whose old connections linger in TIME_WAIT is still free.
    int one = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return make_error(errno_text(errno));
    if (::listen(s.fd, 1) != 0) return make_error(errno_text(errno));
    socklen_t len = sizeof addr;
    // With port 0 the kernel chose a free port during bind; getsockname reads back which one it
    // was.
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return make_error(errno_text(errno));
    return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

}  // namespace

Status try_bind(const std::string& host, std::uint16_t port) {
    TRY(auto bound, bind_listener(host, port));
    (void)bound;
    return ok_status();
}

Result<std::uint16_t> system_assigned_port(const std::string& host) { return bind_listener(host, 0); }

std::optional<std::string> host_name() {
    char buf[256] = {};
    // Passing one byte less than the buffer keeps the zeroed last byte as a terminator even if the
    // name is truncated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
}

std::optional<std::string> first_lan_ipv4() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    // Stops at the first match in getifaddrs order. Entries with no address or of another family
    // are skipped.
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        if (it->ifa_flags & IFF_LOOPBACK) continue;
        char text[INET_ADDRSTRLEN] = {};
        auto* in = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = std::string(text);
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace lanterna::platform
