/*
 * Routes each request under /workspace/{id}/ or /w/{mount}/ to a workspace route handler. A table
 * built once flattens the five route lists and pairs each route with its compiled path pattern.
 * target_of finds the workspace id and the raw segments below it, and match picks a route by path,
 * then by method. dispatch checks the workspace, route, body size and credentials, in that order,
 * before calling the handler. workspace_body_refusal runs the same lookup from the declared
 * Content-Length alone, and install_workspace_api registers one prefix per method for /workspace/
 * and for each served mount.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/answers.h"
#include "core/encoding.h"
#include "core/text.h"
#include "net/path_pattern.h"
#include "quillion-server/api.h"
#include "quillion-server/routes.h"

namespace lanterna::server_program {
namespace {

// The methods that each get a prefix route. HEAD is not listed, but match lets it use a GET route.
const char* const kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

// route points into Table::routes, so that vector must not reallocate once patterns exist.
struct Pattern {
    const WorkspaceRoute* route;
    net::PathPattern path;
};

struct Table {
    std::vector<WorkspaceRoute> routes;
    std::vector<Pattern> patterns;
    std::uint64_t largest_body = 0;
};

const Table& table() {
    // The function-local static is initialised once, on first use, even when several threads call
    // at once.
    static const Table built = [] {
        Table t;
        // Lists are appended in this order. Because match returns the first pattern that fits, an
        // earlier list wins when two patterns take the same path.
        for (auto list : {content_routes(), scheduler_routes(), files_routes(), messaging_routes(), transfer_routes()})
            for (auto& route : list) t.routes.push_back(std::move(route));
        // Patterns are made only after every route has been pushed, so the &route pointers are
        // never invalidated by a later push_back. Returning t moves or elides it, and both keep
        // the element buffer those pointers refer to.
        for (const auto& route : t.routes) {
            t.patterns.push_back({&route, net::PathPattern(route.pattern)});
            // The largest per-route limit. install_workspace_api uses it for the server-wide cap.
            t.largest_body = std::max(t.largest_body, route.max_body);
        }
        return t;
    }();
    return built;
}

// Matches raw segments against the patterns: the route and its decoded parameters, or why not (404 or 405).
struct Match {
    const WorkspaceRoute* route = nullptr;
    std::vector<std::string> params;
    bool path_known = false;  // some route has this path under another method
};

// Patterns are tried in table order, and the first one with the right method wins. A path that
// matches under another method only sets path_known, and the search goes on, so a later route with
// the right method can still be found. Example: PUT on a path that only has a GET route leaves
// route null and path_known true, which dispatch turns into 405.
Match match(const std::string& method, const std::vector<std::string>& raw) {
    Match found;
    for (const auto& pattern : table().patterns) {
        auto params = pattern.path.match(raw);
        if (!params) continue;
        bool same_method = pattern.route->method == method || (method == "HEAD" && pattern.route->method == "GET");
        if (!same_method) {
            found.path_known = true;
            continue;
        }
        found.route = pattern.route;
        found.params = std::move(*params);
        return found;
    }
    return found;
}

// The raw path of the request (before '?'), so encoded characters inside a segment stay inside it.
std::string raw_path(const net::Request& request) { return request.target.substr(0, request.target.find('?')); }

// Splits "/workspace/{id}/rest" or "/w/{mount}/workspace/{id}/rest" or "/w/{mount}/rest" into the workspace id and
// the raw segments below it. None when the path is none of these.
struct Target {
    std::string workspace_id;
    std::vector<std::string> segments;
};

// The leading '/' is dropped before splitting. "/w/abc/workspace/ws_1/files" gives id "ws_1" and
// segments ["files"], with the mount ignored. "/w/abc/files" gives id "abc" and ["files"].
// "/w/abc/workspace" has no part after "workspace", so it falls to the mount case: id "abc" and
// segments ["workspace"].
std::optional<Target> target_of(const std::string& raw) {
    auto parts = net::split_path_segments(std::string_view(raw).substr(raw.empty() ? 0 : 1));
    std::size_t at = 0;
    std::optional<std::string> mount;
    // Only the mount and the workspace id are percent-decoded here. Segments stay raw so the
    // pattern can decode them one by one.
    if (parts.size() >= 2 && parts[0] == "w") {
        mount = percent_decode(parts[1]);
        at = 2;
    }
    if (parts.size() >= at + 2 && parts[at] == "workspace") {
        Target t{percent_decode(parts[at + 1]), {}};
        t.segments.assign(parts.begin() + static_cast<std::ptrdiff_t>(at + 2), parts.end());
        return t;
    }
    // Neither a mount nor "workspace" was found, so there is nothing to route.
    if (!mount) return std::nullopt;
    Target t{*mount, {}};
    // parts[0] and parts[1] are "w" and the mount, hence begin() + 2.
    t.segments.assign(parts.begin() + 2, parts.end());
    return t;
}

net::Response dispatch(ServerState& state, net::Request& request) {
    auto target = target_of(raw_path(request));
    if (!target) return sidecar::error_answer(404, "not_found", fmt::format("no route for {}", request.path));
    // The id must name one of state.workspaces. A syntactically valid path for an unserved id gets
    // its own 404 code.
    const ServedWorkspace* workspace = find_served(state.workspaces, target->workspace_id);
    if (!workspace)
        return sidecar::error_answer(404, "workspace_not_found",
                                     fmt::format("no workspace with id {} on this server", target->workspace_id));
    Match found = match(request.method, target->segments);
    if (!found.route) {
        if (found.path_known)
            return sidecar::error_answer(405, "method_not_allowed",
                                         fmt::format("{} is not allowed on {}", request.method, request.path));
        return sidecar::error_answer(404, "not_found", fmt::format("no route for {} {}", request.method, request.path));
    }
    // The matched route's own limit applies here, and it may be lower than the server-wide cap set
    // at install.
    if (request.body.size() > found.route->max_body)
        return sidecar::error_answer(
            413, "payload_too_large",
            fmt::format("the body is larger than the {} bytes this call accepts", found.route->max_body));
    auto caller = state.access->authenticate(request.header("Authorization"), request.header("X-Quillion-Host-Token"));
    if (!caller) return sidecar::error_answer(401, "unauthorized", "a valid token is required");
    // The params are moved into the call; found is not read after this.
    WorkspaceCall call{request, *workspace, std::move(found.params), state, *caller};
    // Any method but GET and HEAD counts as a change. Such calls bump the generation twice, once
    // on each side of the handler.
    bool changes = request.method != "GET" && request.method != "HEAD";
    if (changes) ++state.content_generation;
    net::Response response = found.route->handler(call);
    // Once more after the change, so a list read while it ran is not kept as the new one.
    if (changes) ++state.content_generation;
    return response;
}

}  // namespace

// Decides from the declared length only. It returns none for a missing or malformed header, an
// unmatched path or method, or a length within the limit, and dispatch judges those cases later.
// The workspace id is not checked here, only the path shape and route.
std::optional<net::Response> workspace_body_refusal(const ServerState&, const net::Request& request) {
    std::string_view length = request.header("Content-Length");
    if (length.empty()) return std::nullopt;
    std::uint64_t declared = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    // from_chars must consume the whole header. "12abc", a sign or surrounding spaces give none.
    if (ec != std::errc() || end != length.data() + length.size()) return std::nullopt;
    auto target = target_of(raw_path(request));
    if (!target) return std::nullopt;
    Match found = match(request.method, target->segments);
    if (!found.route || declared <= found.route->max_body) return std::nullopt;
    auto answer = sidecar::error_answer(
        413, "payload_too_large",
        fmt::format("the body is larger than the {} bytes this call accepts", found.route->max_body));
    answer.close = true;
    return answer;
}

void install_workspace_api(net::HttpServer& server, ServerState& state) {
    net::RouteOptions options;
    // The server-wide cap is whichever is larger, the biggest route limit or kApiMaxBody, so no
    // route is cut below its own limit. dispatch then enforces each route's limit.
    options.max_body = std::max<std::uint64_t>(table().largest_body, kApiMaxBody);
    // state is captured by reference, so it must outlive the server.
    auto handler = [&state](net::Request& request) {
        return net::with_cors_headers(state.cors, request, dispatch(state, request));
    };
    for (const char* method : kMethods) {
        server.route_prefix(method, "/workspace/", handler, options);
        // Each served workspace gets its own /w/ prefix, so a /w/ path with an unknown mount never
        // reaches dispatch. /workspace/ is a single prefix for all ids.
        for (const auto& w : state.workspaces) server.route_prefix(method, "/w/" + w.id + "/", handler, options);
    }
}

}  // namespace lanterna::server_program
