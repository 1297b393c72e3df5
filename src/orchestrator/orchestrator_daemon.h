#pragma once
// The daemon's command line, environment and files: its data directory, the auth file Lanterna writes and the
// state file the daemon writes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "orchestrator/orchestrator_records.h"
#include "platform/process.h"

namespace lanterna {

struct OrchestratorSpawnOptions {
    std::string data_dir;
    std::string daemon_host;
    std::uint16_t daemon_port = 0;
    std::string opencode_bin;
    std::string opencode_host;
    std::string opencode_workdir;
    std::optional<std::uint16_t> opencode_port;
    std::optional<std::string> opencode_username;
    std::optional<std::string> opencode_password;
    std::optional<std::string> cors_origin;
    // The daemon's API secret for this launch; handed over in the environment, never on the command line.
    std::string control_token;
    bool dev_mode = false;
    bool enable_exa = false;
};

inline constexpr const char* kOrchestratorAuthFileName = "quillion-orchestrator-auth.json";
inline constexpr const char* kOrchestratorStateFileName = "quillion-orchestrator-state.json";
inline constexpr std::uint64_t kDefaultOrchestratorStartTimeoutMs = 180000;
// The daemon's API secret: given to it in this variable, and kept by the daemon in the token file (owner-only) so
// a later Lanterna process can still reach a daemon an earlier one started.
inline constexpr const char* kOrchestratorTokenEnv = "QUILLION_ORCHESTRATOR_TOKEN";
inline constexpr const char* kOrchestratorTokenFileName = "quillion-orchestrator-token";

// `QUILLION_DATA_DIR` when not blank (untrimmed), else ~/.quillion/quillion-orchestrator, else the relative path.
std::string default_orchestrator_data_dir();

// "QUILLION_ORCHESTRATOR_START_TIMEOUT_MS": used when it parses and is at least 1000, else 180000.
std::uint64_t orchestrator_start_timeout_ms(const std::optional<std::string>& value);

std::vector<std::string> orchestrator_daemon_args(const OrchestratorSpawnOptions& options);
std::vector<EnvChange> orchestrator_daemon_env(const OrchestratorSpawnOptions& options);
// "Failed to start orchestrator: {}"
Result<SpawnedProcess> spawn_orchestrator_daemon(const OrchestratorSpawnOptions& options);

// Written atomically and owner-only: it holds the engine password. "Failed to create {}: {}" / "Failed to write {}:
// {}".
Result<std::filesystem::path> write_orchestrator_auth_file(const std::string& data_dir,
                                                           const std::optional<std::string>& username,
                                                           const std::optional<std::string>& password,
                                                           const std::string& project_dir);
std::optional<OrchestratorAuthFile> read_orchestrator_auth_file(const std::string& data_dir);
// The token file: written atomically, owner-only. "Failed to create {}: {}" / "Failed to write {}: {}".
Status write_orchestrator_token_file(const std::string& data_dir, const std::string& token);
// The trimmed token; none when the file is absent, unreadable or blank.
std::optional<std::string> read_orchestrator_token_file(const std::string& data_dir);
// Any read or parse failure counts as no file.
std::optional<OrchestratorStateFile> read_orchestrator_state_file(const std::string& data_dir);

}  // namespace lanterna
