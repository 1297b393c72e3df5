#pragma once
// What the server is told at start: its flags and the environment Lanterna (or a detached host) sets for it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace lanterna::server_program {

inline constexpr const char* kProgram = "quillion-server";

// The shortest client or host token accepted.
inline constexpr std::size_t kMinTokenLength = 32;

enum class Approval { Auto, Manual };

struct ServerConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    // Origins allowed to read answers from a web page; "*" allows any. Empty: no cross-origin access.
    std::vector<std::string> cors_origins;
    Approval approval = Approval::Auto;
    std::vector<std::string> workspaces;         // as given, trimmed, in order
    std::optional<std::string> engine_base_url;  // no trailing slash
    std::optional<std::string> engine_directory;
    std::optional<std::string> engine_username;
    std::optional<std::string> engine_password;
    std::optional<std::string> client_token;
    std::optional<std::string> host_token;
    std::optional<std::uint16_t> router_health_port;
    std::optional<std::string> scheduler_runner_command;
    std::optional<std::string> scheduler_data_dir;
    std::optional<std::string> scheduler_engine_path;
    std::filesystem::path data_dir;
};

std::string usage();

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// Flags and environment together; the error is one line for `usage_error`.
Result<ServerConfig> parse_server_config(const std::vector<std::string>& args, const EnvLookup& env);

}  // namespace lanterna::server_program
