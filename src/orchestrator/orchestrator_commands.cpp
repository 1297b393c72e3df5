/*
 * Registers the three orchestrator commands; each reads its arguments and passes the shared
 * OrchestratorManager from the command state to its handler.
 */
#include "commands/families.h"
#include "orchestrator/orchestrator_manager.h"

namespace lanterna {

namespace {

// Dereferences the stored manager directly, so it must be in the state before these commands run.
OrchestratorManager& orchestrator_of(const CommandContext& c) { return *c.state.get<OrchestratorManager>(); }

}  // namespace

void register_orchestrator_commands(Registry& r) {
    r.add("orchestrator_status",
          [](const CommandContext& c) -> Result<Json> { return orchestrator_status_command(orchestrator_of(c)); });
    r.add("orchestrator_workspace_activate", [](const CommandContext& c) -> Result<Json> {
        // An argument error returns early, before the manager is used.
        TRY(auto path, c.args.string("workspacePath"));
        TRY(auto name, c.args.opt_string("name"));
        return orchestrator_workspace_activate(orchestrator_of(c), path, name);
    });
    r.add("orchestrator_instance_dispose", [](const CommandContext& c) -> Result<Json> {
        TRY(auto path, c.args.string("workspacePath"));
        return orchestrator_instance_dispose(orchestrator_of(c), path);
    });
}

}  // namespace lanterna
