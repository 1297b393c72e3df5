#pragma once
// Finds the socket of one accepted connection so a long-running answer can notice that its client left.
#include <cstdint>
#include <string>

namespace lanterna {

// The descriptor of the TCP connection local_port <-> remote_addr:remote_port, or -1.
int find_connection_socket(std::uint16_t local_port, const std::string& remote_addr, int remote_port);
// True when the peer closed or reset the connection.
bool peer_gone(int fd);

}  // namespace lanterna
