#pragma once
// Entry points of the two faces of the application: the desktop window and the headless server. They get the
// command table, the managed states and the exit sequence from the app, which wires the managers together.
#include <functional>

#include "commands/registry.h"

namespace lanterna {

struct ShellContext {
    const Registry& registry;
    AppState state;
    // Quit and final exit: stops every child the managers started. Safe to run twice.
    std::function<void(AppState&)> exit_sequence;
    // Once the interface is about to be shown (the window opens, or `serve` is bound): services it needs at once
    // start here, so a refused command line starts nothing.
    std::function<void()> interface_starting;
};

// `lanterna serve [--port N]`: the interface and the bridge on 127.0.0.1.
int run_serve(const ShellContext& context, int argc, char** argv);
// The window; falls back to `run_serve` when no display is available.
int run_desktop(const ShellContext& context, int argc, char** argv);

}  // namespace lanterna
