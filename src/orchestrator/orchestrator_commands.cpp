#include "commands/families.h"
#include "orchestrator/orchestrator_manager.h"

namespace lanterna {

void register_orchestrator_commands(Registry& r) {
    r.add("orchestrator_status", [](const CommandContext& c) -> Result<Json> {
        return orchestrator_status_command(*c.state.get<OrchestratorManager>());
    });
    r.add("orchestrator_workspace_activate", [](const CommandContext& c) -> Result<Json> {
        TRY(auto path, c.args.string("workspacePath"));
        TRY(auto name, c.args.opt_string("name"));
        return orchestrator_workspace_activate(*c.state.get<OrchestratorManager>(), path, name);
    });
    r.add("orchestrator_instance_dispose", [](const CommandContext& c) -> Result<Json> {
        TRY(auto path, c.args.string("workspacePath"));
        return orchestrator_instance_dispose(*c.state.get<OrchestratorManager>(), path);
    });
}

}  // namespace lanterna
