#pragma once
// Which Host a server answers to. A page on a rebound DNS name reaches a loopback server under that foreign name;
// refusing every name the server was not given closes that road before any route runs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"

namespace lanterna::net {

struct HostRule {
    // Accepted besides the loopback names ("127.0.0.1", "localhost", "[::1]") and the bound address, each with
    // the bound port or without a port: whole Host values as a client sends them ("accounts.example.com",
    // "10.0.0.5:8080").
    std::vector<std::string> names;
    // Every Host passes: a server reached under names it cannot know (other devices, port mappings, tunnels).
    bool any = false;
    // Requests answered whatever their Host (a platform's signed callback arriving through a tunnel).
    std::function<bool(const Request&)> exempt;
    // The refusal; without one, 421 {"code": "host_not_allowed", "message"}.
    std::function<Response(const Request&)> refusal;
};

// Whether `host` (the Host header) names this server, listening on `bound_address` port `port`. Names compare
// without regard to case; an absent Host never passes unless `any`.
bool host_allowed(const HostRule& rule, std::string_view host, std::string_view bound_address, std::uint16_t port);

// 127.0.0.0/8, ::1 or "localhost": a listener only this machine can reach.
bool is_loopback_address(std::string_view address);

// The Host value of "scheme://host[:port]" as a browser sends it (no default port); none for anything else.
std::optional<std::string> origin_authority(std::string_view origin);

// The refusal of a request whose Host the rule does not allow.
Response host_refusal(const HostRule& rule, const Request& request);

}  // namespace lanterna::net
