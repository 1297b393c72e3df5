#pragma once
// The server's command line, environment and the URLs it is reached at. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "quillion_server/quillion_server_manager.h"

namespace lanterna {

std::vector<std::string> quillion_server_args(const std::string& host, std::uint16_t port,
                                              const QuillionServerStartOptions& options);
// Inherited environment plus the tokens, health port, credentials and scheduler settings.
std::vector<EnvChange> quillion_server_env(const QuillionServerStartOptions& options, const std::string& client_token,
                                           const std::string& host_token);

struct RemoteUrls {
    std::optional<std::string> connect_url;
    std::optional<std::string> mdns_url;
    std::optional<std::string> lan_url;
};
RemoteUrls remote_urls(const std::optional<std::string>& host_name, const std::optional<std::string>& lan_address,
                       std::uint16_t port);

}  // namespace lanterna
