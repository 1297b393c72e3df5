#include <cstdio>

#include "core/env.h"
#include "shell/shell.h"
#include "shell/window.h"

namespace lanterna {

int run_desktop(const ShellContext& context, int argc, char** argv) {
#ifdef LANTERNA_HAVE_GUI
    bool has_display = !env_var("DISPLAY").value_or("").empty() || !env_var("WAYLAND_DISPLAY").value_or("").empty();
    if (has_display) {
        int exit_code = 0;
        if (run_window(context, argc, argv, exit_code) == WindowOutcome::Ran) return exit_code;
    }
#endif
    std::fprintf(stderr, "[shell] no display, serving the interface instead\n");
    // The window's arguments (deep links, paths) mean nothing to the server.
    return run_serve(context, 1, argv);
}

}  // namespace lanterna
