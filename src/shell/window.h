#pragma once
// The GTK window face of the app, provided by src/platform/linux/gui when the window is built.
namespace lanterna {

struct App;

enum class WindowOutcome { Ran, NoDisplay };

// Runs the window until the process quits; `NoDisplay` when no display could be opened (nothing was started).
WindowOutcome run_window(App& app, int argc, char** argv, int& exit_code);

}  // namespace lanterna
