/*
 * Reads the launch mode from the arguments and prints usage for help or bad usage. Otherwise it
 * builds one App whose registry and state back every mode. invoke runs without the shell; serve
 * and the desktop window share a ShellContext that carries the registry, the state, the exit
 * sequence and the account starter.
 */
#include <cstdio>

#include "app/app.h"
#include "app/command_line.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
    auto choice = lanterna::choose_launch(argc, argv);
    switch (choice.mode) {
        // Help goes to stdout with status 0. Bad usage prints the error and then the usage text to
        // stderr, with status 2.
        case lanterna::LaunchMode::Help: std::fputs(lanterna::kUsage, stdout); return 0;
        case lanterna::LaunchMode::BadUsage:
            std::fprintf(stderr, "%s\n%s", choice.error.c_str(), lanterna::kUsage);
            return 2;
        default: break;
    }
    lanterna::App app;
    // invoke returns before the account starter exists, so it never brings up the account service.
    if (choice.mode == lanterna::LaunchMode::Invoke) return lanterna::run_invoke(app, argc, argv);
    // The interface cannot be used signed out: a local account service comes up beside it when none runs.
    auto start_accounts = [&app] {
        // The lambda holds app by reference; it stays valid because app lives until main returns.
        lanterna::AccountServiceOptions accounts;
        accounts.origin = lanterna::account_origin();
        app.accounts.ensure_running_in_background(accounts);
    };
    lanterna::ShellContext shell{app.registry, app.state(), lanterna::run_exit_sequence, start_accounts};
    if (choice.mode == lanterna::LaunchMode::Serve) return lanterna::run_serve(shell, argc, argv);
    return lanterna::run_desktop(shell, argc, argv);
}
