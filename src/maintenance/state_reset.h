#pragma once
// Wiping Lanterna's state: stop every child first, then remove whole folders, stopping at the first failure.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "core/json.h"
#include "core/result.h"

namespace lanterna {

// Engine, orchestrator, quillion server, router, in that order; one manager at a time.
void stop_all_children(const AppState& state);

// Nothing there: nothing happens. A directory with its contents, anything else (links included) as a file.
// "Failed to remove directory {}: {}" / "Failed to remove file {}: {}".
Status remove_path(const std::filesystem::path& path);
// Each path once (by text), in order; the first failure ends it.
Status remove_paths(const std::vector<std::filesystem::path>& paths);

// "onboarding": cache, configuration and local-data folders; "all": also the data and orchestrator folders.
Result<std::vector<std::filesystem::path>> reset_state_paths(const std::string& mode);
// The application's folders and, outside development mode, the engine's own.
Result<std::vector<std::filesystem::path>> nuke_paths(bool dev_mode);

Result<Json> reset_quillion_state(const std::string& mode, const AppState& state);

// How the nuke ends the process; tests replace it.
using ProcessExit = std::function<void(int code)>;
void set_process_exit(ProcessExit exit);
Result<Json> nuke_quillion_and_opencode_config_and_exit(const AppState& state);

}  // namespace lanterna
