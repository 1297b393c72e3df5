#pragma once
// Entry points of the two faces of the application: the desktop window and the headless server.

namespace lanterna {

struct App;

// `lanterna serve [--port N]`: the interface and the bridge on 127.0.0.1.
int run_serve(App& app, int argc, char** argv);
// The window; falls back to `run_serve` when no display is available.
int run_desktop(App& app, int argc, char** argv);

}  // namespace lanterna
