/*
 * Registers three commands that take no arguments. They return, as JSON, the cache reset report,
 * the build information and the self-update environment.
 */
#include "commands/families.h"
#include "maintenance/app_info.h"
#include "maintenance/cache_reset.h"

namespace lanterna {

void register_misc_commands(Registry& r) {
    r.add("reset_opencode_cache", [](const CommandContext&) -> Result<Json> { return reset_opencode_cache(); });
    r.add("app_build_info", [](const CommandContext&) -> Result<Json> { return app_build_info(); });
    r.add("updater_environment", [](const CommandContext&) -> Result<Json> { return updater_environment(); });
}

}  // namespace lanterna
