#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
    lanterna::App app;
    if (argc >= 2 && std::strcmp(argv[1], "invoke") == 0) return lanterna::run_invoke(app, argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return lanterna::run_serve(app, argc, argv);
    return lanterna::run_desktop(app, argc, argv);
}
