#pragma once
// The HTTP API: one table of routes, each served at its own path and again under /w/{id} for every workspace
// (where it acts for that workspace), the token check on every request head, and CORS.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/cors.h"
#include "net/http_server.h"
#include "quillion-server/access.h"
#include "quillion-server/config.h"
#include "quillion-server/database.h"
#include "quillion-server/engine_proxy.h"
#include "quillion-server/workspaces.h"

namespace lanterna::server_program {

struct ServerState {
    ServerConfig config;
    std::vector<ServedWorkspace> workspaces;
    std::optional<std::string> default_workspace;
    std::shared_ptr<Database> database;
    std::unique_ptr<Access> access;
    std::unique_ptr<EngineProxy> proxy;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Bumped by every call that may change a workspace's files, so what is kept in memory is read again.
    std::atomic<std::uint64_t> content_generation{0};
    net::CorsPolicy cors;  // cors_policy(config), set by install_api
};

// The limits this server runs with (documented in docs/quillion-server-api.md).
net::ServerOptions server_options();
inline constexpr std::uint64_t kProxyMaxBody = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kApiMaxBody = 1024 * 1024;

// Which pages may read the answers (--cors; "*" for any) and what their preflights may send.
net::CorsPolicy cors_policy(const ServerConfig& config);

// "http://host:port" as the caller addressed this server, for URLs handed back to it.
std::string origin_of(const ServerState& state, const net::Request& request);

void install_api(net::HttpServer& server, ServerState& state);

}  // namespace lanterna::server_program
