#pragma once
// What the orchestrator daemon reports (health, workspaces, its state file) and what Lanterna answers with.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace lanterna {

// `daemon` and `opencode` entries: all four fields are required.
struct OrchestratorProcessState {
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
    std::string base_url;
    std::uint64_t started_at = 0;
};

struct OrchestratorWorkspace {
    std::string id;
    std::string name;
    std::string path;
    std::string workspace_type;
    std::optional<std::string> base_url;
    std::optional<std::string> directory;
    std::optional<std::uint64_t> created_at;
    std::optional<std::uint64_t> last_used_at;
};

// Fields common to the health answer and the state file. `sidecar` and `binaries` are kept as normalised
// JSON objects (every key present, in order) or null.
struct OrchestratorReport {
    std::optional<OrchestratorProcessState> daemon;
    std::optional<OrchestratorProcessState> opencode;
    std::optional<std::string> cli_version;
    Json sidecar;
    Json binaries;
    std::optional<std::string> active_id;
};

struct OrchestratorHealth {
    bool ok = false;
    OrchestratorReport report;
    std::optional<std::uint64_t> workspace_count;
    // With `ok` false: why the daemon's engine cannot start (it has given up, so waiting longer is pointless).
    std::optional<std::string> error;
};

struct OrchestratorStateFile {
    std::optional<std::uint32_t> version;
    OrchestratorReport report;
    std::vector<OrchestratorWorkspace> workspaces;
};

struct OrchestratorWorkspaceList {
    std::vector<OrchestratorWorkspace> workspaces;
    std::optional<std::string> active_id;
};

struct OrchestratorStatus {
    bool running = false;
    std::string data_dir;
    OrchestratorReport report;
    std::uint64_t workspace_count = 0;
    std::vector<OrchestratorWorkspace> workspaces;
    std::optional<std::string> last_error;
};

struct OrchestratorAuthFile {
    std::optional<std::string> opencode_username;
    std::optional<std::string> opencode_password;
    std::string project_dir;
    std::uint64_t updated_at = 0;
};

// Decoders: the error is the decoder's words (callers add "Failed to parse response: ").
Result<OrchestratorHealth> parse_orchestrator_health(const Json& value);
Result<OrchestratorStateFile> parse_orchestrator_state_file(const Json& value);
Result<OrchestratorWorkspaceList> parse_orchestrator_workspace_list(const Json& value);
Result<OrchestratorWorkspace> parse_orchestrator_workspace_response(const Json& value);
Result<bool> parse_orchestrator_dispose_response(const Json& value);
Result<OrchestratorAuthFile> parse_orchestrator_auth_file(const Json& value);

Json to_json(const OrchestratorProcessState& state);
Json to_json(const OrchestratorWorkspace& workspace);
Json to_json(const OrchestratorStatus& status);
Json to_json(const OrchestratorAuthFile& auth);

}  // namespace lanterna
