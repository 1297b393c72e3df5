#pragma once
// The engine's reach into the other managers: stopping them, the orchestrator runtime, and starting the
// quillion server and router once an engine runs. Each call takes the other manager's own mutex, so it may
// be made with the engine mutex held (never the reverse).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "engine/engine_info.h"

namespace lanterna {

class EngineManager;
class OrchestratorManager;
class QuillionServerManager;
class OpenCodeRouterManager;
struct EngineDependants;
struct OrchestratorEngineStart;
struct QuillionServerStartOptions;

void stop_orchestrator(OrchestratorManager* orchestrator);
void stop_quillion(QuillionServerManager* quillion);
void stop_router(OpenCodeRouterManager* router);

struct OrchestratedEngine {
    std::uint16_t port = 0;
    std::optional<std::int64_t> pid;
};

// Spawns the daemon for the engine and waits for its health answer naming the engine's port.
Result<OrchestratedEngine> start_orchestrated_engine(OrchestratorManager& orchestrator,
                                                     const OrchestratorEngineStart& request);

// The engine information under the orchestrator, built from the daemon's status and auth file.
EngineInfo orchestrated_engine_info(OrchestratorManager& orchestrator, const std::optional<std::string>& project_dir,
                                    const std::optional<std::string>& username,
                                    const std::optional<std::string>& password);

struct DependantsRequest {
    std::vector<std::string> workspace_paths;
    std::string project_dir;
    std::string base_url;
    std::string username;
    std::string password;
    std::optional<std::string> bin_path;
    bool remote_access = false;
};

// Router health port, quillion server, router, in that order. Each failure is handed to `record_failure` as
// its status line ("OpenCodeRouter health port: {}", "Lanterna server: {}", "OpenCodeRouter: {}"), with the
// credentials blanked out; none of them fails the engine start.
void start_engine_dependants(const EngineDependants& dependants, const DependantsRequest& request,
                             const std::function<void(const std::string&)>& record_failure);

// Runner command (the orchestrator program in the first sidecar folder holding it), the orchestrator data
// directory, and the engine path when not blank.
void fill_scheduler_settings(QuillionServerStartOptions& options, const std::optional<std::string>& engine_bin);

// What a quillion server restart takes from the engine and the router: the engine's workspace paths (its
// trimmed project directory when it has no list), URL, credentials and binary for the scheduler settings, and
// the router's health port. Each manager is read under its own lock, one after the other.
QuillionServerStartOptions quillion_restart_options(EngineManager* engine, OpenCodeRouterManager* router);

}  // namespace lanterna
