/*
 * Scans this process's open descriptors for the IPv4 TCP socket whose local port, peer address and
 * peer port all match, and checks a descriptor without blocking for a hang-up from its peer. The
 * first step turns a known connection into a descriptor; the second can then be asked repeatedly
 * while a long answer runs.
 */
#include "platform/linux/shell/peer_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace lanterna {

int find_connection_socket(std::uint16_t local_port, const std::string& remote_addr, int remote_port) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // Names such as "." and ".." leave `end` on a non-digit and are skipped, as is the
        // descriptor opendir itself holds.
        if (*end != '\0' || fd < 0 || fd == dirfd(dir)) continue;
        struct stat st;
        if (fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(int(fd), (sockaddr*)&local, &ll) != 0 || getpeername(int(fd), (sockaddr*)&peer, &pl) != 0)
            continue;
        // IPv6 sockets are skipped, including ones carrying IPv4-mapped addresses.
        if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
        auto* l = (sockaddr_in*)&local;
        auto* p = (sockaddr_in*)&peer;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &p->sin_addr, text, sizeof text);
        if (ntohs(l->sin_port) == local_port && ntohs(p->sin_port) == remote_port && remote_addr == text) {
            found = int(fd);
            break;
        }
    }
    closedir(dir);
    return found;
}

bool peer_gone(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    // A zero timeout makes poll return at once; nothing ready, or a poll error, counts as the peer
    // still being there.
    if (poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace lanterna
