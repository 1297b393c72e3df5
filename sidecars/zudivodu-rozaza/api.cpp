/*
 * Installs the router's HTTP routes and a guard that checks every request's credentials before it
 * is routed. Health reads and platform webhook posts pass without credentials. Every other request
 * needs the bearer token or the Basic credentials, when either is configured. Under the
 * /identities/ and /webhooks/ prefixes, the rest of the path is split into non-empty segments, the
 * first naming a channel, and the request goes to the Router, whose Answer becomes the JSON
 * response.
 */
#include "zudivodu-rozaza/api.h"

#include <fmt/format.h>

#include "common/answers.h"
#include "core/http_client.h"
#include "core/text.h"
#include "net/host_rule.h"
#include "zudivodu-rozaza/signing.h"

namespace lanterna::router_program {
namespace {

net::Response to_response(const Answer& answer) { return sidecar::json_answer(answer.status, answer.body); }

net::Response not_found(const net::Request& request) {
    return sidecar::error_answer(404, "not_found", fmt::format("no route {} {}", request.method, request.path));
}

bool is_open_path(const net::Request& request) {
    if ((request.method == "GET" || request.method == "HEAD") && request.path == "/health") return true;
    // Platforms cannot send our credentials; their callbacks carry their own signatures instead.
    return request.method == "POST" && starts_with(request.path, "/webhooks/");
}

// Splits on '/' and drops empty pieces: "a//b/" gives ["a", "b"], and "" gives nothing. The loop
// runs while start <= size so that a last piece without a trailing slash is still taken.
std::vector<std::string> segments(const std::string& rest) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        if (end > start) parts.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The channel named by the first segment, or the refusal.
std::optional<Channel> channel_segment(const std::string& name) { return parse_channel(name); }

net::Response unknown_channel(const std::string& name) {
    return sidecar::error_answer(404, "not_found",
                                 fmt::format("unknown channel \"{}\" (known: feishu, dingtalk, wechat)", name));
}

}  // namespace

// Open paths pass first. Then, with neither a token nor a password configured (empty strings count
// as none), every request passes. Either configured credential is accepted. The Basic username
// defaults to "opencode", and the whole Authorization header is compared in constant time against
// each expected value.
std::optional<net::Response> check_api_auth(const ApiAuth& auth, const net::Request& request) {
    if (is_open_path(request)) return std::nullopt;
    bool has_token = auth.token && !auth.token->empty();
    bool has_basic = auth.password && !auth.password->empty();
    if (!has_token && !has_basic) return std::nullopt;
    std::string given(request.header("Authorization"));
    if (has_token && constant_time_equal(given, "Bearer " + *auth.token)) return std::nullopt;
    if (has_basic && constant_time_equal(given, basic_auth_value(auth.username.value_or("opencode"), *auth.password)))
        return std::nullopt;
    return sidecar::error_answer(401, "unauthorized", "this API needs the router's token or the engine's credentials");
}

void install_routes(net::HttpServer& server, Router& router, const ApiAuth& auth) {
    net::HostRule hosts;
    // A platform's callback may come through a tunnel under its public name; it carries its own signature.
    hosts.exempt = [](const net::Request& request) {
        return request.method == "POST" && starts_with(request.path, "/webhooks/");
    };
    server.set_host_rule(std::move(hosts));
    // auth is copied into the guard, so later changes to the caller's ApiAuth do not reach it.
    server.set_guard([auth](const net::Request& request) { return check_api_auth(auth, request); });

    // router is captured by reference in every handler, so it must outlive the server.
    server.route("GET", "/health", [&router](net::Request&) { return sidecar::json_answer(200, router.health()); });

    server.route("GET", "/bindings", [&router](net::Request& request) {
        return to_response(router.list_bindings(request.query_param("channel"), request.query_param("identityId")));
    });
    server.route("POST", "/bindings", [&router](net::Request& request) {
        auto body = sidecar::json_object_body(request);
        if (!body) return sidecar::bad_request(std::move(body).take_error());
        return to_response(router.set_binding(*body));
    });
    server.route("DELETE", "/bindings", [&router](net::Request& request) {
        Json query = Json::object();
        // Only the parameters present in the query are copied. Missing ones stay absent, so
        // delete_binding's own checks report them.
        for (const char* name : {"channel", "identityId", "peerId"})
            if (auto value = request.query_param(name)) query[name] = *value;
        return to_response(router.delete_binding(query));
    });
    server.route("POST", "/send", [&router](net::Request& request) {
        auto body = sidecar::json_object_body(request);
        if (!body) return sidecar::bad_request(std::move(body).take_error());
        return to_response(router.send(*body));
    });

    // Only GET /identities/{channel}; any other segment count is 404.
    server.route_prefix("GET", "/identities/", [&router](net::Request& request) {
        auto parts = segments(request.rest);
        if (parts.size() != 1) return not_found(request);
        auto channel = channel_segment(parts[0]);
        if (!channel) return unknown_channel(parts[0]);
        return to_response(router.list_identities(*channel));
    });
    server.route_prefix("POST", "/identities/", [&router](net::Request& request) {
        auto parts = segments(request.rest);
        if (parts.empty()) return not_found(request);
        auto channel = channel_segment(parts[0]);
        if (!channel) return unknown_channel(parts[0]);
        // Only WeChat has login sub-paths: /identities/wechat/login/start and
        // /identities/wechat/login/wait.
        bool login = *channel == Channel::WeChat && parts.size() == 3 && parts[1] == "login";
        // Other shapes, such as /identities/feishu/x or a WeChat path with two segments, are 404.
        if (parts.size() != 1 && !login) return not_found(request);
        auto body = sidecar::json_object_body(request, login);
        if (!body) return sidecar::bad_request(std::move(body).take_error());
        if (!login) return to_response(router.save_identity(*channel, *body));
        if (parts[2] == "start") return to_response(router.wechat_login_start(*body));
        if (parts[2] == "wait") return to_response(router.wechat_login_wait(*body));
        // A third segment other than start or wait.
        return not_found(request);
    });
    server.route_prefix("DELETE", "/identities/", [&router](net::Request& request) {
        auto parts = segments(request.rest);
        // Only DELETE /identities/{channel}/{id}.
        if (parts.size() != 2) return not_found(request);
        auto channel = channel_segment(parts[0]);
        if (!channel) return unknown_channel(parts[0]);
        return to_response(router.delete_identity(*channel, parts[1]));
    });

    net::RouteOptions callbacks;
    // Callback bodies on this prefix are capped at 256 KiB.
    callbacks.max_body = 256 * 1024;
    server.route_prefix(
        "POST", "/webhooks/",
        [&router](net::Request& request) {
            auto parts = segments(request.rest);
            if (parts.size() != 2) return not_found(request);
            auto channel = channel_segment(parts[0]);
            // WeChat takes no callbacks here, so it gets the same refusal as an unknown channel.
            if (!channel || *channel == Channel::WeChat) return unknown_channel(parts[0]);
            return to_response(router.receive_callback(*channel, parts[1], request));
        },
        callbacks);
}

}  // namespace lanterna::router_program
