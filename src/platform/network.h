#pragma once
// Small network questions the sidecar managers ask: can a port be bound, the host name, the LAN address.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace lanterna::platform {

// Binds a TCP listener to host:port and closes it at once; the OS's error text when it cannot.
Status try_bind(const std::string& host, std::uint16_t port);
// Binds host port 0 and returns the port the system assigned.
Result<std::uint16_t> system_assigned_port(const std::string& host);
// The system host name; none when it cannot be read.
std::optional<std::string> host_name();
// The first IPv4 address, in the system's interface order, that is not on a loopback interface.
std::optional<std::string> first_lan_ipv4();

}  // namespace lanterna::platform
