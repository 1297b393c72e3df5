#pragma once
// The server's port: the workspace's stored port when still free, else a scan of 48000..51000 from a
// clock-derived offset, else ports the system assigns. Pure apart from the two probes passed in.
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "core/result.h"
#include "quillion_server/quillion_server_files.h"

namespace lanterna {

inline constexpr std::uint16_t kServerPortRangeStart = 48000;
inline constexpr std::uint32_t kServerPortRangeSize = 3001;

struct PortProbes {
    std::function<bool(std::uint16_t port)> can_bind;
    std::function<Result<std::uint16_t>()> system_port;
};

// Ports of the other workspaces, and the preferred port when the key is blank.
std::set<std::uint16_t> excluded_server_ports(const QuillionServerState& state, const std::string& key);
std::optional<std::uint16_t> candidate_server_port(const QuillionServerState& state, const std::string& key);

// `key` is the workspace key (trimmed here); `subsec_nanos` picks the scan's starting offset.
Result<std::uint16_t> choose_server_port(const QuillionServerState& state, const std::string& key,
                                         std::uint64_t subsec_nanos, const PortProbes& probes);

}  // namespace lanterna
