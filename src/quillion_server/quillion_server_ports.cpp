/*
 * Picks the server's listen port. It first tries the workspace's stored port (or the preferred
 * port) if it can still be bound and no other workspace claims it. Otherwise it scans the fixed
 * range from a wrapped offset, and as a last resort tries up to 32 system-assigned ports. Binding
 * is checked only through the probes passed in.
 */
#include "quillion_server/quillion_server_ports.h"

#include "core/text.h"

namespace lanterna {

std::set<std::uint16_t> excluded_server_ports(const QuillionServerState& state, const std::string& key) {
    std::string k = trim(key);
    std::set<std::uint16_t> out;
    for (const auto& [other, port] : state.workspace_ports)
        if (trim(other) != k) out.insert(port);
    if (k.empty() && state.preferred_port) out.insert(*state.preferred_port);
    return out;
}

std::optional<std::uint16_t> candidate_server_port(const QuillionServerState& state, const std::string& key) {
    // With no workspace ports stored, the preferred port is the candidate whatever the key.
    if (state.workspace_ports.empty()) return state.preferred_port;
    std::string k = trim(key);
    if (k.empty()) return std::nullopt;
    for (const auto& [stored, port] : state.workspace_ports)
        if (stored == k) return port;
    return std::nullopt;
}

Result<std::uint16_t> choose_server_port(const QuillionServerState& state, const std::string& key,
                                         std::uint64_t subsec_nanos, const PortProbes& probes) {
    auto excluded = excluded_server_ports(state, key);
    // Zero is refused because a stored port may be 0; the scan below needs no such check since its
    // ports run from 48000 to 51000.
    auto usable = [&](std::uint16_t port) { return port != 0 && !excluded.count(port) && probes.can_bind(port); };
    if (auto candidate = candidate_server_port(state, key); candidate && usable(*candidate)) return *candidate;

    // For example, 123456789 nanoseconds gives offset 1651. The scan then starts at 49651, reaches
    // 51000, wraps to 48000 and ends at 49650.
    std::uint32_t offset = static_cast<std::uint32_t>(subsec_nanos % kServerPortRangeSize);
    for (std::uint32_t i = 0; i < kServerPortRangeSize; ++i) {
        auto port = static_cast<std::uint16_t>(kServerPortRangeStart + (offset + i) % kServerPortRangeSize);
        if (!excluded.count(port) && probes.can_bind(port)) return port;
    }
    // A system port that falls on another workspace's port is discarded and a new one is asked
    // for. A failing probe ends the search with its error.
    for (int i = 0; i < 32; ++i) {
        TRY(auto port, probes.system_port());
        if (!excluded.count(port)) return port;
    }
    return make_error("Failed to find a free Lanterna server port");
}

}  // namespace lanterna
