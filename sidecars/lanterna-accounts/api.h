#pragma once
// The account service's HTTP API and pages, and the admin calls beside them.
#include <memory>
#include <string>

#include "lanterna-accounts/config.h"
#include "lanterna-accounts/peer_limit.h"
#include "lanterna-accounts/store.h"
#include "net/http_server.h"

namespace lanterna::accounts_program {

struct ServiceState {
    AccountsConfig config;
    std::string origin;  // public origin: the one login URLs and redirects name
    std::unique_ptr<Store> store;
    // Per address: far above what people signing in need.
    PeerLimit attempts{30, 2000};       // 30 at once, then 30 a minute
    PeerLimit confirmations{20, 3000};  // 20 at once, then 20 a minute
};

net::ServerOptions server_options();
void install_api(net::HttpServer& server, ServiceState& state);

// Where a hand-off may lead: a path on this service, or a URL on its origin. None for anything else.
std::optional<std::string> allowed_return_to(const std::string& origin, const std::string& return_to);

}  // namespace lanterna::accounts_program
