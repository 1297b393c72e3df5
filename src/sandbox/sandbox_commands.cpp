/*
 * Registers the sandbox commands by name. Each handler reads its arguments from the context, calls
 * the matching sandbox function and returns JSON; TRY hands any argument or call error back to the
 * caller.
 */
#include "commands/families.h"
#include "sandbox/detached_start.h"
#include "sandbox/sandbox_doctor.h"
#include "sandbox/sandbox_maintenance.h"

namespace lanterna {

void register_sandbox_commands(Registry& r) {
    // Only workspacePath is required; the four optional strings are empty when absent. The brace
    // list follows the field order of DetachedStartArgs, and the default health-wait limits apply.
    r.add("orchestrator_start_detached", [](const CommandContext& c) -> Result<Json> {
        TRY(auto path, c.args.string("workspacePath"));
        TRY(auto backend, c.args.opt_string("sandboxBackend"));
        TRY(auto run_id, c.args.opt_string("runId"));
        TRY(auto token, c.args.opt_string("quillionToken"));
        TRY(auto host_token, c.args.opt_string("quillionHostToken"));
        TRY(auto result, orchestrator_start_detached({path, backend, run_id, token, host_token}));
        return to_json(result);
    });
    // The doctor reports problems inside its JSON instead of failing, so this command always
    // succeeds.
    r.add("sandbox_doctor", [](const CommandContext&) -> Result<Json> { return to_json(sandbox_doctor()); });
    r.add("sandbox_debug_probe", [](const CommandContext&) -> Result<Json> { return sandbox_debug_probe(); });
    r.add("sandbox_stop", [](const CommandContext& c) -> Result<Json> {
        TRY(auto name, c.args.string("containerName"));
        return sandbox_stop(name);
    });
    r.add("sandbox_remove", [](const CommandContext& c) -> Result<Json> {
        TRY(auto name, c.args.string("containerName"));
        return sandbox_remove(name);
    });
    r.add("sandbox_cleanup_quillion_containers",
          [](const CommandContext&) -> Result<Json> { return sandbox_cleanup_quillion_containers(); });
}

}  // namespace lanterna
