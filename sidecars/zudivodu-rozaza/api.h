#pragma once
// The router's HTTP API. Every path maps one to one to the quillion-server's /workspace/{id}/zudivodu-rozaza/<path>.
#include <optional>
#include <string>

#include "net/http_server.h"
#include "zudivodu-rozaza/router.h"

namespace lanterna::router_program {

// Who may call the API beyond /health and the platforms' callbacks: a bearer token, or the engine's Basic
// credentials. With neither configured the loopback listener is the only guard.
struct ApiAuth {
    std::optional<std::string> token;
    std::optional<std::string> username;
    std::optional<std::string> password;
};
// The refusal for a request, or none when it may pass.
std::optional<net::Response> check_api_auth(const ApiAuth& auth, const net::Request& request);

void install_routes(net::HttpServer& server, Router& router, const ApiAuth& auth);

}  // namespace lanterna::router_program
