// The messaging bridge (zudivodu-rozaza) behind this server: the interface's calls go to the router's loopback
// API with the router's own credentials; the platforms' callbacks go through without any.
#include <fmt/format.h>

#include <cstdlib>

#include "common/answers.h"
#include "core/http_client.h"
#include "core/text.h"
#include "quillion-server/api.h"
#include "quillion-server/routes.h"
#include "quillion-server/share_routes.h"

namespace lanterna::server_program {
namespace {

using namespace std::chrono_literals;

// proxy keeps the target text after this mount, including the mount's trailing '/'.
inline constexpr const char* kMount = "/zudivodu-rozaza/";
// A router that took the call and never answers is given up on; a WeChat sign-in wait may last two minutes on the
// router's side, so that one call gets longer.
inline constexpr auto kRouterTimeout = 30s;
inline constexpr auto kSignInWaitTimeout = 150s;

net::Response unavailable(const std::string& message) {
    return sidecar::error_answer(503, "messaging_unavailable", message);
}

// An unset variable and a blank one both count as absent.
std::optional<std::string> non_blank_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || is_blank(value)) return std::nullopt;
    return std::string(value);
}

// The router's access: its own token when one is set for it, else the engine's Basic credentials it shares.
std::optional<std::string> router_authorization(const ServerState& state) {
    // The token is trimmed before use. With only a password configured, the username defaults to
    // "opencode". With neither a token nor a password, the router is called without Authorization.
    if (auto token = non_blank_env("ZUDIVODU_ROZAZA_TOKEN")) return "Bearer " + trim(*token);
    if (state.config.engine_password)
        return basic_auth_value(state.config.engine_username.value_or("opencode"), *state.config.engine_password);
    return std::nullopt;
}

// A raw path below the router: no "." or ".." segments, nothing that could turn it into another URL.
bool plain_router_path(std::string_view path) {
    // The path must start with '/'. Any control byte, space, DEL, backslash, '#' or '?' refuses
    // it.
    if (path.empty() || path.front() != '/') return false;
    for (unsigned char c : path)
        if (c <= 0x20 || c == 0x7f || c == '\\' || c == '#' || c == '?') return false;
    std::size_t start = 1;
    // Walks each '/'-separated segment and refuses ".", ".." and their percent-encoded forms in
    // either case. For example, "/a/%2E%2E/b" fails at its second segment. Empty segments, as in
    // "//", pass.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "." || part == ".." || part == "%2e" || part == "%2E" || part == "%2e%2e" || part == "%2E%2E")
            return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// Compares case-insensitively and drops credentials, cookies, Host, framing and hop-by-hop
// headers, Expect, Accept-Encoding and every proxy-* header.
bool passes_to_platform_callback(std::string_view name) {
    auto lower = to_lower_ascii(name);
    static const char* const kDropped[] = {"authorization",
                                           "x-quillion-host-token",
                                           "cookie",
                                           "host",
                                           "content-length",
                                           "transfer-encoding",
                                           "connection",
                                           "keep-alive",
                                           "te",
                                           "trailer",
                                           "upgrade",
                                           "expect",
                                           "accept-encoding"};
    for (const char* dropped : kDropped)
        if (lower == dropped) return false;
    return !starts_with(lower, "proxy-");
}

// HEAD is sent as GET, the raw query is appended unchanged, and redirects are not followed. The
// answer keeps only the router's status, body and Content-Type, falling back to application/json
// when the router sends none.
net::Response send_to_router(const ServerState& state, const net::Request& request, const std::string& path,
                             net::Headers headers, bool authorize) {
    if (!state.config.router_health_port)
        return unavailable("The messaging bridge is not set up on this server (no OPENCODE_ROUTER_HEALTH_PORT).");
    if (!plain_router_path(path))
        return sidecar::error_answer(400, "invalid_path",
                                     fmt::format("{} is not a path of the messaging bridge", path));
    std::uint16_t port = *state.config.router_health_port;
    HttpRequest out;
    out.method = request.method == "HEAD" ? "GET" : request.method;
    out.url = fmt::format("http://127.0.0.1:{}{}{}", port, path, request.query.empty() ? "" : "?" + request.query);
    out.connect_timeout = 3s;
    // Only a path ending in "/login/wait" gets the 150 s limit; every other call gets 30 s, with 3
    // s allowed to connect.
    out.timeout = ends_with(path, "/login/wait") ? kSignInWaitTimeout : kRouterTimeout;
    out.max_redirects = 0;
    out.headers = std::move(headers);
    if (authorize)
        if (auto auth = router_authorization(state)) out.headers.emplace_back("Authorization", *auth);
    // Every method except GET sends the body, even an empty one. DELETE is the one exception: it
    // sends a body only when the request had one.
    if (out.method != "GET" && (!request.body.empty() || out.method != "DELETE")) out.body = request.body;
    auto sent = http_send(out);
    // A failed send becomes a 503 messaging_unavailable answer naming the port and the client's
    // error.
    if (!sent)
        return unavailable(
            fmt::format("The messaging bridge does not answer on 127.0.0.1:{} ({})", port, sent.error()));
    net::Response response;
    response.status = static_cast<int>(sent->status);
    response.body = std::move(sent->body);
    response.header("Content-Type", sent->header("content-type").value_or("application/json"));
    return response;
}

// Forwards only Content-Type and Accept; send_to_router adds the router's authorization.
net::Response proxy(WorkspaceCall& call) {
    // The raw target, so an encoded character in an identity id reaches the router as it was sent.
    const std::string& target = call.request.target;
    // Cuts the target at the first '?'. The query still reaches the router through request.query.
    std::string raw = target.substr(0, target.find('?'));
    auto at = raw.find(kMount);
    if (at == std::string::npos)
        return sidecar::error_answer(404, "not_found", fmt::format("no route for {}", call.request.path));
    net::Headers headers;
    for (const char* name : {"Content-Type", "Accept"})
        if (auto value = call.request.header(name); !value.empty()) headers.emplace_back(name, std::string(value));
    // Subtracting 1 keeps the mount's trailing '/', so ".../zudivodu-rozaza/status" yields
    // "/status".
    return send_to_router(call.state, call.request, raw.substr(at + std::string(kMount).size() - 1), std::move(headers),
                          true);
}

// Platform callbacks carry no router credentials: authorize is false, and only headers that pass
// passes_to_platform_callback are copied.
net::Response platform_callback(Call& call) {
    const std::string& target = call.request.target;
    std::string raw = target.substr(0, target.find('?'));
    auto at = raw.find("/webhooks/");
    std::string path = at == std::string::npos ? "" : raw.substr(at);
    // "/webhooks/{channel}/{identity}" and nothing below it.
    auto rest = std::string_view(path).substr(std::min<std::size_t>(path.size(), 10));
    auto slash = rest.find('/');
    auto channel = rest.substr(0, slash);
    // Requires exactly a channel and an identity. "/webhooks/feishu/abc" passes, while
    // "/webhooks/feishu/" and "/webhooks/feishu/abc/x" do not, and neither does any channel other
    // than feishu or dingtalk.
    bool shaped = slash != std::string_view::npos && slash + 1 < rest.size() &&
                  rest.find('/', slash + 1) == std::string_view::npos && (channel == "feishu" || channel == "dingtalk");
    if (!shaped)
        return sidecar::error_answer(404, "not_found",
                                     fmt::format("no route for {} {}", call.request.method, call.request.path));
    net::Headers headers;
    for (const auto& [name, value] : call.request.headers)
        if (passes_to_platform_callback(name)) headers.emplace_back(name, value);
    return send_to_router(call.state, call.request, path, std::move(headers), false);
}

}  // namespace

// Registers the same proxy handler once for each of the five methods, for every path under the
// bridge mount.
std::vector<WorkspaceRoute> messaging_routes() {
    std::vector<WorkspaceRoute> routes;
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
        routes.push_back({method, "zudivodu-rozaza/{*}", proxy});
    return routes;
}

// A single POST route; platform_callback itself narrows the path down to the shapes it accepts.
std::vector<ApiRoute> platform_callback_routes() { return {{"POST", "/webhooks/", true, platform_callback, {}}}; }

}  // namespace lanterna::server_program
