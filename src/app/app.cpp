#include "app/app.h"

#include "commands/families.h"
#include "content/mcp_auth.h"
#include "engine/engine_dependants.h"
#include "engine/engine_resolution.h"
#include "paths/paths.h"
#include "platform/process.h"

namespace lanterna {

App::App() {
    register_all_commands(registry);
    // A restart of the quillion server copies the engine's connection and the router's health port.
    quillion.set_restart_source([this] { return quillion_restart_options(&engine, &router); });
    // MCP sign-in runs the same engine binary an engine start would pick, bundled copy first.
    McpAuthSources sources;
    sources.engine_program = []() -> Result<fs::path> {
        auto resolution = resolve_engine(true, resource_dir(), exe_dir());
        if (!resolution.path) return make_error(engine_not_found_message(resolution));
        return *resolution.path;
    };
    set_mcp_auth_sources(std::move(sources));
}

void register_all_commands(Registry& r) {
    register_workspace_commands(r);
    register_archive_commands(r);
    register_content_commands(r);
    register_scheduler_commands(r);
    register_misc_commands(r);
    register_engine_commands(r);
    register_orchestrator_commands(r);
    register_quillion_server_commands(r);
    register_opencode_router_commands(r);
    register_sandbox_commands(r);
    register_reset_commands(r);
    register_window_commands(r);
}

void run_exit_sequence(AppState& state) {
    if (auto* engine = state.get<EngineManager>()) engine->stop();
    if (auto* orchestrator = state.get<OrchestratorManager>()) orchestrator->stop();
    if (auto* quillion = state.get<QuillionServerManager>()) quillion->stop();
    if (auto* router = state.get<OpenCodeRouterManager>()) router->stop();
    if (auto* watch = state.get<WorkspaceWatchState>()) watch->stop();
    if (auto* accounts = state.get<AccountServiceManager>()) accounts->stop();
    // The stops above end their children asynchronously; the process may be gone before the follow-up SIGKILL.
    finish_pending_stops();
}

}  // namespace lanterna
