/*
 * Builds the server's HTTP API. api_routes lists health, workspaces, token management, the share
 * and platform-callback routes and the engine proxy. install_api registers each of them at the
 * root and again under /w/<id> for every served workspace, binding that workspace into the Call. A
 * guard runs ahead of the routes: it answers preflights, lets open paths through, and otherwise
 * requires a known caller before workspace_body_refusal has its say. The proxy makes its approval
 * and secret-file decisions on the canonical engine path and then forwards with the chosen folder.
 * Prefix catch-alls turn unknown paths into API-shaped 404s.
 */
#include "quillion-server/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/answers.h"
#include "core/encoding.h"
#include "core/text.h"
#include "quillion-server/routes.h"
#include "quillion-server/share_routes.h"
#include "workspace/state.h"

namespace lanterna::server_program {
namespace {

using namespace std::chrono_literals;

// These methods get the proxy and the catch-all routes. OPTIONS is not listed because the guard
// answers it.
const char* const kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

// Handlers authenticate again from both headers, because the guard's result is not passed on to
// them.
std::optional<Caller> caller_of(const ServerState& state, const net::Request& request) {
    return state.access->authenticate(request.header("Authorization"), request.header("X-Quillion-Host-Token"));
}

// Public bundle and platform-callback paths are open for any method they accept. /health is open
// only for GET and HEAD, and /w/<id>/health only when the id is served.
bool is_open_path(const ServerState& state, const std::string& method, const std::string& path) {
    if (is_public_bundle_path(state, method, path) || is_platform_callback_path(state, method, path)) return true;
    if (method != "GET" && method != "HEAD") return false;
    if (path == "/health") return true;
    if (!starts_with(path, "/w/") || !ends_with(path, "/health")) return false;
    // For "/w/abc/health" (13 characters) this is substr(3, 13 - 3 - 7 = 3), which gives "abc".
    std::string id = path.substr(3, path.size() - 3 - std::string("/health").size());
    return find_served(state.workspaces, id) != nullptr;
}

net::Response forbidden_for_collaborator() {
    return sidecar::error_answer(403, "forbidden", "only the owner or the host may manage tokens");
}

Json token_json(const IssuedToken& token) {
    Json item = Json::object();
    item["id"] = token.id;
    item["scope"] = std::string(scope_name(token.scope));
    // A token without a label is shown with a JSON null label.
    item["label"] = token.label ? Json(*token.label) : Json(nullptr);
    item["createdAt"] = token.created_at;
    return item;
}

// ---- handlers ----

net::Response health(Call& call) {
    Json body = Json::object();
    body["ok"] = true;
    body["version"] = LANTERNA_VERSION;
    body["workspaces"] = call.state.workspaces.size();
    // Uptime uses the steady clock from state.started, so changes to the wall clock do not affect
    // it.
    body["uptimeMs"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - call.state.started)
            .count();
    return sidecar::json_answer(200, body);
}

net::Response list_workspaces(Call& call) {
    std::string origin = origin_of(call.state, call.request);
    Json items = Json::array();
    for (const auto& w : call.state.workspaces) items.push_back(served_workspace_json(w, origin));
    Json body = Json::object();
    body["items"] = items;
    // Under a workspace mount this reports that workspace; at the root it reports the server's
    // default, or null when there is none.
    std::optional<std::string> active = call.workspace ? call.workspace->id : call.state.default_workspace;
    body["activeId"] = active ? Json(*active) : Json(nullptr);
    return sidecar::json_answer(200, body);
}

net::Response issue_token(Call& call) {
    auto caller = caller_of(call.state, call.request);
    // The client token passes this check because may_manage_tokens refuses only collaborators.
    if (!caller || !caller->may_manage_tokens()) return forbidden_for_collaborator();
    auto body = sidecar::json_object_body(call.request);
    if (!body) return sidecar::bad_request(make_error(body.error()));
    auto scope_text = sidecar::required_string(*body, "scope");
    if (!scope_text) return sidecar::bad_request(make_error(scope_text.error()));
    auto scope = scope_from_name(*scope_text);
    if (!scope) return sidecar::bad_request(make_error("`scope` must be \"owner\" or \"collaborator\""));
    auto label = sidecar::optional_string(*body, "label");
    if (!label) return sidecar::bad_request(make_error(label.error()));
    std::optional<std::string> clean;
    // A blank label becomes none, and a label that is kept is trimmed. The 200 limit counts
    // characters through char_count, not bytes.
    if (*label && !is_blank(**label)) clean = trim(**label);
    if (clean && char_count(*clean) > 200)
        return sidecar::bad_request(make_error("`label` is longer than 200 characters"));
    auto made = call.state.access->issue(*scope, clean);
    if (!made) return sidecar::error_answer(500, "storage_error", "could not store the token: " + made.error());
    Json answer = Json::object();
    answer["token"] = made->secret;
    Json record = token_json(made->record);
    // The secret and the record's fields share one object; the secret appears only in this answer.
    answer.update(record);
    return sidecar::json_answer(201, answer);
}

net::Response list_tokens(Call& call) {
    auto caller = caller_of(call.state, call.request);
    if (!caller || !caller->may_manage_tokens()) return forbidden_for_collaborator();
    Json items = Json::array();
    for (const auto& token : call.state.access->list()) items.push_back(token_json(token));
    Json body = Json::object();
    body["items"] = items;
    return sidecar::json_answer(200, body);
}

net::Response revoke_token(Call& call) {
    auto caller = caller_of(call.state, call.request);
    if (!caller || !caller->may_manage_tokens()) return forbidden_for_collaborator();
    std::string id = call.request.rest;
    // rest is what follows "/tokens/". An empty id or a deeper path is answered as an unknown
    // route.
    if (id.empty() || id.find('/') != std::string::npos)
        return sidecar::error_answer(404, "not_found", fmt::format("no route for {}", call.request.path));
    auto revoked = call.state.access->revoke(id);
    if (!revoked) return sidecar::error_answer(500, "storage_error", "could not revoke the token: " + revoked.error());
    // False means neither the store nor the memory had a live token with that id.
    if (!*revoked) return sidecar::error_answer(404, "token_not_found", fmt::format("no token with id {}", id));
    Json body = Json::object();
    body["ok"] = true;
    body["id"] = id;
    return sidecar::json_answer(200, body);
}

// The engine's calls that answer a permission request: "/permission/{id}/reply" and
// "/session/{id}/permissions/{id}". `parts`: the canonical path's segments, lower-cased.
bool is_approval(std::string_view method, const std::vector<std::string>& parts) {
    // parts are already lower-cased, so "Permission/x/Reply" matches too.
    // "/session/s1/permissions/p1" gives exactly four parts.
    if (method != "POST") return false;
    if (parts.size() == 3 && parts[0] == "permission" && parts[2] == "reply") return true;
    return parts.size() == 4 && parts[0] == "session" && parts[2] == "permissions";
}

// The non-empty pieces of `text` between any of `separators`, lower-cased.
std::vector<std::string> lower_pieces(std::string_view text, std::string_view separators) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Using `<=` lets the last piece after the final separator count. Empty pieces are skipped, so
    // "a//B/" gives ["a", "b"].
    while (start <= text.size()) {
        auto end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(to_lower_ascii(text.substr(start, end - start)));
        start = end + 1;
    }
    return pieces;
}

// Files whose text holds keys and tokens (the engine's configuration, sign-ins, environment files).
bool names_secret_file(std::string_view path) {
    if (path.empty()) return false;
    // Outside the workspace folder: the home folder's sign-ins and configuration live there.
    if (path.front() == '/' || path.front() == '~' || path.front() == '\\') return true;
    auto pieces = lower_pieces(path, "/\\");
    // A ".." anywhere in the path counts as leaving the workspace.
    if (std::find(pieces.begin(), pieces.end(), "..") != pieces.end()) return true;
    std::string last = pieces.empty() ? std::string() : pieces.back();
    static const std::set<std::string> names = {"opencode.json", "opencode.jsonc", "auth.json",       "mcp-auth.json",
                                                ".npmrc",        ".netrc",         ".git-credentials"};
    // Matches the last piece only: ".env", ".env.local" and ".envrc" all start with ".env".
    return names.count(last) > 0 || starts_with(last, ".env");
}

// A collaborator may use the engine, not read its secrets: the raw file reads and the text search would show the
// keys that the configuration routes mask.
std::optional<net::Response> collaborator_refusal(const Call& call, const std::vector<std::string>& parts) {
    if (parts.empty()) return std::nullopt;
    // Only the bare "find" route, the text search, is refused; longer find paths pass.
    if (parts[0] == "find" && parts.size() == 1)
        return sidecar::error_answer(403, "forbidden", "a collaborator may not search the files' text");
    if (parts[0] != "file") return std::nullopt;
    // Every "path" query value is checked, and one secret file refuses the whole request.
    for (const auto& path : query_values(call.request.query, "path"))
        if (names_secret_file(path))
            return sidecar::error_answer(403, "forbidden",
                                         fmt::format("a collaborator may not read {} through the engine", path));
    return std::nullopt;
}

// The engine's folder for this request: the mount's, else the served workspace the caller names, else the
// engine's own workspace. A folder this server does not serve is never passed on.
Result<const ServedWorkspace*> engine_folder(const Call& call) {
    // A mount's workspace wins, and any folder named in the query or headers is ignored.
    if (call.workspace) return call.workspace;
    auto named = query_values(call.request.query, "directory");
    for (const auto& [name, value] : call.request.headers)
        if (to_lower_ascii(name) == "x-opencode-directory") named.push_back(percent_decode(value));
    const ServedWorkspace* chosen = nullptr;
    for (const auto& folder : named) {
        const auto* served = find_served(call.state.workspaces, local_workspace_id(normalize_local_path(folder)));
        // Any named folder that is not served refuses the request, with that folder as the error
        // text. Among several served folders, the first one is used.
        if (!served) return make_error(folder);
        if (!chosen) chosen = served;
    }
    // Falls back to the default workspace. The result may still be null, and then the request is
    // forwarded without a directory.
    if (!chosen && call.state.default_workspace)
        chosen = find_served(call.state.workspaces, *call.state.default_workspace);
    return chosen;
}

net::Response proxy(Call& call) {
    // The raw target: the decisions below are made on the path the engine will be sent, not on another spelling.
    std::string raw = call.request.target.substr(0, call.request.target.find('?'));
    std::string mount = call.mount + "/opencode";
    // The raw target must begin with the mount plus "/opencode" spelled out. An encoded spelling
    // that the decoded path would match fails here.
    if (!starts_with(raw, mount))
        return sidecar::error_answer(400, "invalid_request", "the path must name /opencode literally");
    std::string raw_rest = raw.substr(mount.size());
    // Something like "/opencodex" shares the prefix but is not this route.
    if (!raw_rest.empty() && raw_rest.front() != '/')
        return sidecar::error_answer(404, "not_found", fmt::format("no route for {}", call.request.path));
    auto engine_path = canonical_engine_path(raw_rest);
    if (!engine_path)
        return sidecar::error_answer(400, "invalid_path",
                                     "the engine's path may not hold an encoded slash, a backslash or climb above it");
    // Both the approval check and the collaborator check read these lower-cased segments of the
    // canonical path.
    auto parts = lower_pieces(*engine_path, "/");
    auto caller = caller_of(call.state, call.request);
    // With manual approval only the owner (an issued owner token) or the host may let the agent go ahead; the
    // client token is what collaborators are handed.
    if (call.state.config.approval == Approval::Manual && is_approval(call.request.method, parts)) {
        // With manual approval, a missing caller, the client token and collaborators are all
        // refused; only an owner token or the host may answer.
        if (!caller || (caller->kind != CallerKind::Owner && caller->kind != CallerKind::Host))
            return sidecar::error_answer(403, "approval_forbidden",
                                         "this server answers permission requests only for the owner's token");
    }
    // A request with no caller is held to a collaborator's limits as well.
    if (!caller || caller->kind == CallerKind::Collaborator)
        if (auto refusal = collaborator_refusal(call, parts)) return *refusal;
    auto folder = engine_folder(call);
    if (!folder)
        return sidecar::error_answer(403, "directory_forbidden",
                                     fmt::format("{} is not a workspace this server serves", folder.error()));
    std::optional<std::string> directory;
    // With no folder chosen, no directory is passed to the engine.
    if (*folder) directory = (*folder)->directory;
    return call.state.proxy->forward(call.request, *engine_path, directory);
}

std::vector<ApiRoute> api_routes() {
    // Cheap routes do not block. Engine routes take kProxyMaxBody in place of the server's
    // kApiMaxBody.
    net::RouteOptions cheap;
    cheap.blocking = false;
    net::RouteOptions engine;
    engine.max_body = kProxyMaxBody;
    std::vector<ApiRoute> routes = {
        {"GET", "/health", false, health, cheap},       {"GET", "/workspaces", false, list_workspaces, cheap},
        {"POST", "/tokens", false, issue_token, {}},    {"GET", "/tokens", false, list_tokens, cheap},
        {"DELETE", "/tokens/", true, revoke_token, {}},
    };
    for (auto& route : share_routes()) routes.push_back(std::move(route));
    for (auto& route : platform_callback_routes()) routes.push_back(std::move(route));
    for (const char* method : kMethods) {
        // The exact "/opencode" and the "/opencode/" prefix are both needed; the prefix alone
        // would not catch the bare path.
        routes.push_back({method, "/opencode", false, proxy, engine});
        routes.push_back({method, "/opencode/", true, proxy, engine});
    }
    return routes;
}

net::Handler bind(const ApiHandler& handler, ServerState& state, const ServedWorkspace* workspace) {
    // The mount is empty at the root and "/w/<id>" for a workspace; proxy uses it to find the
    // literal "/opencode".
    std::string mount = workspace ? "/w/" + workspace->id : "";
    // Captures state by reference and a pointer into state.workspaces, so both must stay put while
    // the server runs.
    return [handler, &state, workspace, mount](net::Request& request) {
        Call call{request, workspace, mount, state};
        // CORS headers are added to every handler's answer, including error answers.
        return net::with_cors_headers(state.cors, request, handler(call));
    };
}

net::Response with_cors(net::Response response, const ServerState& state, const net::Request& request) {
    return net::with_cors_headers(state.cors, request, std::move(response));
}

net::Response preflight(const ServerState& state, const net::Request& request) {
    std::string_view origin = request.header("Origin");
    // A preflight from an origin that the policy refuses gets a 403 in place of 204.
    if (net::cors_refuses(state.cors, origin))
        return sidecar::error_answer(403, "cors_forbidden",
                                     fmt::format("the origin {} may not call this server", origin));
    net::Response no_content;
    no_content.status = 204;
    auto response = net::preflight_answer(state.cors, request, std::move(no_content));
    response.header("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
    return response;
}

}  // namespace

std::string origin_of(const ServerState& state, const net::Request& request) {
    // The Host header is used only when it is made of letters, digits and the characters . - : [ ]
    // _. For example, "[::1]:9000" is kept, while a header containing "/" falls back to the
    // configured host and port.
    std::string host = trim(request.header("Host"));
    bool plain = !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
    });
    if (!plain) host = fmt::format("{}:{}", state.config.host, state.config.port);
    return "http://" + host;
}

net::ServerOptions server_options() {
    net::ServerOptions options;
    options.limits.max_body = kApiMaxBody;
    options.limits.max_connections = 512;
    // An event stream may stay quiet for long; only a single write that makes no progress ends a connection.
    options.limits.write_timeout = 30s;
    return options;
}

net::CorsPolicy cors_policy(const ServerConfig& config) {
    net::CorsPolicy policy;
    policy.origins = config.cors_origins;
    policy.expose_headers = "Content-Type, Content-Disposition";
    policy.allow_methods = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";
    policy.allow_headers = "Authorization, Content-Type, X-Quillion-Host-Token";
    policy.allow_requested_headers = true;
    policy.max_age_seconds = 600;
    policy.preflight_without_origin = true;
    return policy;
}

void install_api(net::HttpServer& server, ServerState& state) {
    // Set before any route is bound, because the bound handlers and with_cors read state.cors.
    state.cors = cors_policy(state.config);
    for (const auto& route : api_routes()) {
        auto add = [&](const std::string& path, const ServedWorkspace* workspace) {
            if (route.prefix)
                server.route_prefix(route.method, path, bind(route.handler, state, workspace), route.options);
            else
                server.route(route.method, path, bind(route.handler, state, workspace), route.options);
        };
        add(route.path, nullptr);
        // Each workspace route keeps &w, a pointer into state.workspaces, so that vector must not
        // grow or move afterwards.
        for (const auto& w : state.workspaces) add("/w/" + w.id + route.path, &w);
    }
    install_workspace_api(server, state);
    net::RouteOptions cheap;
    cheap.blocking = false;
    // Everything else is an answer in the API's own shape, not the bare 404 of the server layer.
    for (const char* method : kMethods) {
        server.route_prefix(
            method, "/",
            [&state](net::Request& request) {
                return with_cors(sidecar::error_answer(404, "not_found",
                                                       fmt::format("no route for {} {}", request.method, request.path)),
                                 state, request);
            },
            cheap);
        server.route_prefix(
            method, "/w/",
            [&state](net::Request& request) {
                // The id is the first segment after "/w/". An unknown id gets workspace_not_found,
                // and a known id with an unknown path gets not_found.
                std::string id = request.rest.substr(0, request.rest.find('/'));
                if (!find_served(state.workspaces, id))
                    return with_cors(sidecar::error_answer(404, "workspace_not_found",
                                                           fmt::format("no workspace with id {} on this server", id)),
                                     state, request);
                return with_cors(sidecar::error_answer(404, "not_found",
                                                       fmt::format("no route for {} {}", request.method, request.path)),
                                 state, request);
            },
            cheap);
    }
    server.set_guard([&state](const net::Request& request) -> std::optional<net::Response> {
        // Preflights are answered here, before any route and without a token.
        if (request.method == "OPTIONS") return preflight(state, request);
        if (is_open_path(state, request.method, request.path)) return std::nullopt;
        // Whether a token was presented changes only the wording of the 401.
        bool presented =
            !is_blank(request.header("Authorization")) || !is_blank(request.header("X-Quillion-Host-Token"));
        // Even an authenticated request may still be stopped: a response from
        // workspace_body_refusal is returned in place of the route's.
        if (caller_of(state, request)) return workspace_body_refusal(state, request);
        return with_cors(sidecar::error_answer(
                             401, "unauthorized",
                             presented ? "the token is not valid for this server (wrong, revoked or malformed)"
                                       : "a token is required: Authorization: Bearer <token> or X-Quillion-Host-Token"),
                         state, request);
    });
}

}  // namespace lanterna::server_program
