#include <cstdio>

#include "app/app.h"
#include "shell/shell.h"

namespace lanterna {

// Replaced by the real window and server.
int run_serve(App&, int, char**) {
    std::fprintf(stderr, "serve is not available in this build\n");
    return 1;
}

int run_desktop(App& app, int argc, char** argv) { return run_serve(app, argc, argv); }

}  // namespace lanterna
