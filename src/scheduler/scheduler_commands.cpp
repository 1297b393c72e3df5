/*
 * Registers two scheduler commands: listing jobs with an optional "scopeRoot" argument, and
 * deleting a job named by the required "name" argument, which also hands the deletion the system's
 * launch agents.
 */
#include "commands/families.h"
#include "scheduler/job_delete.h"

namespace lanterna {

void register_scheduler_commands(Registry& r) {
    r.add("scheduler_list_jobs", [](const CommandContext& c) -> Result<Json> {
        TRY(auto scope_root, c.args.opt_string("scopeRoot"));
        return scheduler_list_jobs(scope_root);
    });
    r.add("scheduler_delete_job", [](const CommandContext& c) -> Result<Json> {
        TRY(auto name, c.args.string("name"));
        TRY(auto scope_root, c.args.opt_string("scopeRoot"));
        return scheduler_delete_job(name, scope_root, system_launch_agents());
    });
}

}  // namespace lanterna
