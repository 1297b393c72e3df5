#pragma once
// How the API's routes are declared. Top-level routes (`ApiRoute`) are served at their path and again under
// /w/{id}; workspace routes (`WorkspaceRoute`) are patterns below /workspace/{id}/ (and below /w/{id}/ for the
// mounted workspace), dispatched by workspace_api.cpp. Each area of the API lists its routes in its own file.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "quillion-server/access.h"
#include "quillion-server/workspaces.h"

namespace lanterna::server_program {

struct ServerState;

// A top-level call: the request, the workspace it is mounted under (none at the top level) and the path prefix
// of that mount ("" or "/w/{id}").
struct Call {
    net::Request& request;
    const ServedWorkspace* workspace;
    std::string mount;
    ServerState& state;
};

using ApiHandler = std::function<net::Response(Call&)>;

struct ApiRoute {
    std::string method;
    std::string path;
    bool prefix = false;
    ApiHandler handler;
    net::RouteOptions options;
};

// A call on one workspace. `params` are the pattern's {placeholders} in order, percent-decoded (a placeholder
// matches one path segment; "{*}" as the last segment matches the rest of the path, slashes included).
struct WorkspaceCall {
    net::Request& request;
    const ServedWorkspace& workspace;
    std::vector<std::string> params;
    ServerState& state;
    Caller caller;
};

using WorkspaceHandler = std::function<net::Response(WorkspaceCall&)>;

struct WorkspaceRoute {
    std::string method;
    std::string pattern;  // below the workspace, e.g. "skills/{name}"; "" is the workspace itself
    WorkspaceHandler handler;
    std::uint64_t max_body = 1024 * 1024;  // 413 beyond it (checked on the head when a length is given)
};

// The areas of the API (each in its own file).
std::vector<WorkspaceRoute> content_routes();    // config, engine config, plugins, skills, agents, MCP, commands
std::vector<WorkspaceRoute> scheduler_routes();  // jobs, status, logs, runs, template sessions
std::vector<WorkspaceRoute> files_routes();      // shared inbox, artifacts
std::vector<WorkspaceRoute> messaging_routes();  // the messaging bridge, proxied
std::vector<WorkspaceRoute> transfer_routes();   // export, import
std::vector<ApiRoute> share_routes();            // bundle publish and fetch, hosted bundles

// Serves every area's workspace routes below /workspace/{id}/ and /w/{id}/.
void install_workspace_api(net::HttpServer& server, ServerState& state);
// For the guard: 413 when the request's declared length is beyond its workspace route's limit.
std::optional<net::Response> workspace_body_refusal(const ServerState& state, const net::Request& request);

}  // namespace lanterna::server_program
