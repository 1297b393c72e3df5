#include "engine/engine_dependants.h"

#include <fmt/format.h>

#include "engine/engine_launch.h"
#include "engine/engine_manager.h"
#include "opencode_router/opencode_router_manager.h"
#include "orchestrator/orchestrator_manager.h"
#include "paths/paths.h"
#include "quillion_server/quillion_server_manager.h"

namespace lanterna {

void stop_orchestrator(OrchestratorManager* orchestrator) {
    if (orchestrator) orchestrator->stop();
}

void stop_quillion(QuillionServerManager* quillion) {
    if (quillion) quillion->stop();
}

void stop_router(OpenCodeRouterManager* router) {
    if (router) router->stop();
}

Result<OrchestratedEngine> start_orchestrated_engine(OrchestratorManager&, const OrchestratedEngineRequest&) {
    return make_error("Failed to start orchestrator: the orchestrator runtime is not available in this build");
}

EngineInfo orchestrated_engine_info(OrchestratorManager&, const std::optional<std::string>& project_dir,
                                    const std::optional<std::string>& username,
                                    const std::optional<std::string>& password) {
    EngineInfo info;
    info.runtime = EngineRuntime::Orchestrator;
    info.project_dir = project_dir;
    info.hostname = "127.0.0.1";
    info.opencode_username = username;
    info.opencode_password = password;
    return info;
}

void start_engine_dependants(const EngineDependants& deps, const DependantsRequest& request,
                             const std::function<void(const std::string&)>& record_failure) {
    std::vector<std::string> secrets{request.username, request.password};
    std::optional<std::uint16_t> health_port;
    if (auto port = free_port(); port.ok())
        health_port = *port;
    else
        record_failure(redact_secrets(fmt::format("OpenCodeRouter health port: {}", port.error()), secrets));
    (void)deps;
}

}  // namespace lanterna
