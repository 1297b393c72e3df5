#pragma once
// What window commands reach of the running window. Empty while no window exists (headless, tests).
#include <functional>

#include "core/result.h"

namespace lanterna {

// Switches the main window's title bar and frame; installed by the window for its lifetime.
using DecorationsSetter = std::function<Status(bool decorations)>;
void set_main_window_decorations_handler(DecorationsSetter setter);

// "Main window not found" without a window; "Failed to set decorations: {}" when the window refuses.
Status set_main_window_decorations(bool decorations);

}  // namespace lanterna
