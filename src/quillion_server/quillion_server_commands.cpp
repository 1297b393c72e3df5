/*
 * Registers the two server commands; each forwards to the QuillionServerManager held in the
 * command state and returns its info as JSON.
 */
#include "commands/families.h"
#include "quillion_server/quillion_server_manager.h"

namespace lanterna {

namespace {

QuillionServerManager& quillion_of(const CommandContext& c) { return *c.state.get<QuillionServerManager>(); }

}  // namespace

void register_quillion_server_commands(Registry& r) {
    r.add("quillion_server_info",
          [](const CommandContext& c) -> Result<Json> { return to_json(quillion_of(c).info()); });
    r.add("quillion_server_restart", [](const CommandContext& c) -> Result<Json> {
        // The flag is optional, and a failed read ends the command with that error before any
        // restart begins.
        TRY(auto remote, c.args.opt_bool("remoteAccessEnabled"));
        TRY(auto info, quillion_of(c).restart(remote));
        return to_json(info);
    });
}

}  // namespace lanterna
