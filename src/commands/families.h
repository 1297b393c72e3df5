#pragma once
// One registration function per command family; the app's table calls them all.
#include "commands/registry.h"

namespace lanterna {

void register_workspace_commands(Registry&);
void register_archive_commands(Registry&);
void register_content_commands(Registry&);
void register_scheduler_commands(Registry&);
void register_misc_commands(Registry&);
void register_engine_commands(Registry&);
void register_orchestrator_commands(Registry&);
void register_quillion_server_commands(Registry&);
void register_opencode_router_commands(Registry&);
void register_sandbox_commands(Registry&);
void register_reset_commands(Registry&);
void register_window_commands(Registry&);

// Every family, in one table.
void register_all_commands(Registry&);

}  // namespace lanterna
