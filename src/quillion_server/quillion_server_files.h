#pragma once
// The server's two files in the application data directory: the port per workspace and the tokens per
// workspace. The token store holds secrets: written owner-only and atomically.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace lanterna {

inline constexpr const char* kQuillionServerStateFileName = "quillion-server-state.json";
inline constexpr const char* kQuillionServerTokensFileName = "quillion-server-tokens.json";

struct QuillionServerState {
    std::uint32_t version = 3;
    std::map<std::string, std::uint16_t> workspace_ports;
    std::optional<std::uint16_t> preferred_port;
};

struct QuillionServerTokens {
    std::string client_token;
    std::string host_token;
    std::optional<std::string> owner_token;
    std::uint64_t updated_at = 0;
};

struct QuillionServerTokenStore {
    std::uint32_t version = 1;
    // Ordered as read; new keys are appended.
    std::vector<std::pair<std::string, QuillionServerTokens>> workspaces;

    QuillionServerTokens* find(const std::string& key);
};

Result<QuillionServerState> parse_quillion_server_state(const Json& value);
Json to_json(const QuillionServerState& state);
Result<QuillionServerTokenStore> parse_quillion_server_tokens(const Json& value);
Json to_json(const QuillionServerTokenStore& store);

// Missing file: the defaults. "Failed to read {}: {}" / "Failed to parse {}: {}" (path, error).
Result<QuillionServerState> read_quillion_server_state(const std::filesystem::path& path);
Result<QuillionServerTokenStore> read_quillion_server_tokens(const std::filesystem::path& path);
// "Failed to create {}: {}" / "Failed to write {}: {}".
Status write_quillion_server_state(const std::filesystem::path& path, const QuillionServerState& state);
Status write_quillion_server_tokens(const std::filesystem::path& path, const QuillionServerTokenStore& store);

}  // namespace lanterna
