#pragma once
// What the first arguments ask for: the window, `serve`, `invoke`, or usage.
#include <string>

namespace lanterna {

enum class LaunchMode { Desktop, Serve, Invoke, Help, BadUsage };

struct LaunchChoice {
    LaunchMode mode = LaunchMode::Desktop;
    std::string error;  // BadUsage only
};

// Options of `serve` and `invoke` are their own to read; only `--help`/`-h` is taken there.
LaunchChoice choose_launch(int argc, char** argv);

extern const char* const kUsage;

}  // namespace lanterna
