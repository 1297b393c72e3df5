#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
    lanterna::App app;
    if (argc >= 2 && std::strcmp(argv[1], "invoke") == 0) return lanterna::run_invoke(app, argc, argv);
    lanterna::ShellContext shell{app.registry, app.state(), lanterna::run_exit_sequence};
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return lanterna::run_serve(shell, argc, argv);
    return lanterna::run_desktop(shell, argc, argv);
}
