#pragma once
// The top-level routes of sharing and messaging, and which requests need no token: the public pages and data of hosted
// bundles, and the messaging platforms' callbacks (the router checks their signatures itself).
#include <string_view>
#include <vector>

#include "quillion-server/routes.h"

namespace lanterna::server_program {

struct ServerState;

// GET/HEAD /b/{id} and /b/{id}/data, also below /w/{id} of a served workspace.
bool is_public_bundle_path(const ServerState& state, std::string_view method, std::string_view path);
// POST /webhooks/{feishu|dingtalk}/{identity}, also below /w/{id} of a served workspace.
bool is_platform_callback_path(const ServerState& state, std::string_view method, std::string_view path);

// The platforms' callbacks, passed to the messaging bridge as they came.
std::vector<ApiRoute> platform_callback_routes();

}  // namespace lanterna::server_program
