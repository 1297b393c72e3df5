/*
 * Keeps the decorations setter the running window installs, behind a mutex, and serves the
 * "set_window_decorations" command through it; with no setter installed the command fails with
 * "Main window not found".
 */
#include <mutex>

#include "commands/families.h"
#include "shell/window_control.h"

namespace lanterna {
namespace {

std::mutex g_mutex;
DecorationsSetter g_setter;

}  // namespace

void set_main_window_decorations_handler(DecorationsSetter setter) {
    std::lock_guard lock(g_mutex);
    g_setter = std::move(setter);
}

Status set_main_window_decorations(bool decorations) {
    // The setter is copied under the lock and called outside it, so a setter that installs a new
    // handler does not deadlock on the mutex.
    DecorationsSetter setter;
    {
        std::lock_guard lock(g_mutex);
        setter = g_setter;
    }
    if (!setter) return make_error("Main window not found");
    auto status = setter(decorations);
    if (!status.ok()) return make_error("Failed to set decorations: " + status.error());
    return ok_status();
}

void register_window_commands(Registry& r) {
    r.add("set_window_decorations", [](const CommandContext& c) -> Result<Json> {
        TRY(bool decorations, c.args.boolean("decorations"));
        TRY_STATUS(set_main_window_decorations(decorations));
        return Json(nullptr);
    });
}

}  // namespace lanterna
