#pragma once
// The daemon's own records: the workspace list it keeps across runs, and the state file it writes in its data
// directory for Lanterna (and for the next daemon, which must find the engine a killed daemon left behind).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "orchestrator/orchestrator_records.h"
#include "platform/process_identity.h"

namespace lanterna::orchestrator_program {

inline constexpr std::uint32_t kStateFileVersion = 1;

// "ws_" + the first 12 hex digits of SHA-256 of the normalised path: the same folder always gets the same id.
std::string workspace_id_for(const std::string& normalised_path);
// Trimmed, lexically normal, no trailing separator; an empty or relative path is refused in plain words.
Result<std::string> normalise_workspace_path(const std::string& raw);

class WorkspaceList {
public:
    // The record for the path: found (its name replaced when a non-blank one is given) or added.
    Result<OrchestratorWorkspace> add(const std::string& raw_path, const std::optional<std::string>& name,
                                      std::uint64_t now_ms);
    const OrchestratorWorkspace* find(const std::string& id) const;
    // False when the id is unknown.
    bool activate(const std::string& id, std::uint64_t now_ms);

    const std::vector<OrchestratorWorkspace>& items() const { return items_; }
    const std::optional<std::string>& active_id() const { return active_id_; }
    // From a previous run's file; an active id that names no workspace is dropped.
    void restore(std::vector<OrchestratorWorkspace> items, std::optional<std::string> active_id);

private:
    std::vector<OrchestratorWorkspace> items_;
    std::optional<std::string> active_id_;
};

// What proves a process is the one a record names: its pid, start time and command line.
Json identity_json(const platform::ProcessIdentity& identity);
std::optional<platform::ProcessIdentity> parse_identity(const Json& value);
// Still alive and still the same process (a pid reused by another program does not match).
bool same_process(const platform::ProcessIdentity& recorded);

// Processes a daemon records so the next one can tell whether they outlived it.
struct RecordedProcesses {
    std::optional<platform::ProcessIdentity> daemon;
    std::optional<platform::ProcessIdentity> engine;
    std::optional<std::string> daemon_base_url;
    // Its API secret, from the token file it left.
    std::optional<std::string> daemon_token;
};

struct PreviousRun {
    std::vector<OrchestratorWorkspace> workspaces;
    std::optional<std::string> active_id;
    RecordedProcesses processes;
};

// The previous run's file; a missing or unreadable one gives an empty run.
PreviousRun read_previous_run(const std::filesystem::path& data_dir);

// Owner-only, through a temporary file and a rename.
Status write_state_file(const std::filesystem::path& data_dir, const Json& state);

}  // namespace lanterna::orchestrator_program
