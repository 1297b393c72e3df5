/*
 * Registers two commands that act on the shared application state: the state reset, which needs a
 * string mode argument, and the full wipe, which ends the process.
 */
#include "commands/families.h"
#include "maintenance/state_reset.h"

namespace lanterna {

void register_reset_commands(Registry& r) {
    r.add("reset_quillion_state", [](const CommandContext& c) -> Result<Json> {
        TRY(auto mode, c.args.string("mode"));
        return reset_quillion_state(mode, c.state);
    });
    r.add("nuke_quillion_and_opencode_config_and_exit",
          [](const CommandContext& c) -> Result<Json> { return nuke_quillion_and_opencode_config_and_exit(c.state); });
}

}  // namespace lanterna
