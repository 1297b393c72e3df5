#pragma once
// The GTK window face of the app, provided by src/shell/linux when the window is built.
#include "shell/shell.h"

namespace lanterna {

enum class WindowOutcome { Ran, NoDisplay };

// Runs the window until the process quits; `NoDisplay` when no display could be opened (nothing was started).
WindowOutcome run_window(const ShellContext& context, int argc, char** argv, int& exit_code);

}  // namespace lanterna
