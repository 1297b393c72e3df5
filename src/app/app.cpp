#include "app/app.h"

#include "commands/families.h"
#include "platform/process.h"

namespace lanterna {

App::App() { register_all_commands(registry); }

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
    if (state.engine) state.engine->stop();
    if (state.orchestrator) state.orchestrator->stop();
    if (state.quillion) state.quillion->stop();
    if (state.router) state.router->stop();
    if (state.watch) state.watch->stop();
    // The stops above end their children asynchronously; the process may be gone before the follow-up SIGKILL.
    finish_pending_stops();
}

}  // namespace lanterna
