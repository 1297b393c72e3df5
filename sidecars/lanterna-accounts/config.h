#pragma once
// Command line of lanterna-accounts: where it listens, where it keeps its data and the admin files, the origin
// its pages and links name, and which web origins may call it from a page.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace lanterna::accounts_program {

inline constexpr const char* kProgram = "lanterna-accounts";
inline constexpr std::uint16_t kDefaultPort = 47600;

struct AccountsConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = kDefaultPort;
    std::filesystem::path data_dir;
    std::filesystem::path admin_dir;
    // Origin named in login URLs and redirects; none: http://{host}:{bound port}.
    std::optional<std::string> public_origin;
    // Exact origins, or "scheme://host:*" for any port of that host.
    std::vector<std::string> allow_origins;
    // Set by a program that starts the service for itself: the service ends when that process is gone.
    int exit_with_parent = 0;
};

// The interface's own origins: the window's page scheme and `lanterna serve` on any loopback port.
std::vector<std::string> default_allow_origins();

std::string usage();

// `serve` options (the words after the program name when no command is given).
Result<AccountsConfig> parse_serve_config(const std::vector<std::string>& args);

struct RevokeRequest {
    std::filesystem::path data_dir;
    bool all = false;
    std::optional<std::string> user_id;
};
Result<RevokeRequest> parse_revoke(const std::vector<std::string>& args);

// "scheme://host[:port]" with http or https and nothing after; answers it without a trailing slash.
Result<std::string> parse_origin(const std::string& text, const std::string& setting);
// Whether `origin` is allowed by one of `patterns`.
bool origin_matches(const std::vector<std::string>& patterns, const std::string& origin);

}  // namespace lanterna::accounts_program
