#pragma once
// The engine behind this server: requests under /opencode (and /w/{id}/opencode) go on to it with the engine's
// own credentials added here, so a caller only ever holds this server's tokens. Answers stream back as they come,
// server-sent events included, and the upstream connection ends as soon as the caller goes away.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"

namespace lanterna::server_program {

struct EngineTarget {
    std::string base_url;  // no trailing slash
    std::optional<std::string> username;
    std::optional<std::string> password;
};

struct ProxyLimits {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    std::size_t max_transfers = 256;             // at once; beyond: 503
    std::size_t stream_high_water = 256 * 1024;  // unsent bytes before the engine is read no further
};

// Headers that belong to one connection and never cross the proxy, plus the ones the proxy sets itself.
bool is_hop_by_hop(std::string_view name);

// The path an engine request is judged by and sent as: each segment decoded once and encoded again, "." and ".."
// resolved, empty segments dropped (a final slash kept). None when it cannot be put so: an encoded slash, a backslash
// or ".." above the mount.
std::optional<std::string> canonical_engine_path(std::string_view raw_rest);

// Every value of the query parameter `name`, keys and values percent-decoded.
std::vector<std::string> query_values(std::string_view query, std::string_view name);

// The query with every `directory` parameter replaced by one for `directory` (percent-encoded).
std::string with_directory(std::string_view query, const std::string& directory);

class EngineProxy {
public:
    EngineProxy(std::optional<EngineTarget> engine, ProxyLimits limits = {});

    // `raw_rest`: the path after the mount ("/session/abc"), undecoded. `directory`: the workspace the request is
    // for, or none to pass the caller's own choice through.
    net::Response forward(net::Request& request, const std::string& raw_rest,
                          const std::optional<std::string>& directory);

    std::size_t running() const { return running_->load(); }

private:
    std::optional<EngineTarget> engine_;
    ProxyLimits limits_;
    // Shared with the transfers, which may end after the proxy is gone.
    std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace lanterna::server_program
