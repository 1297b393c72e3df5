#pragma once
// The per-job launch agents of the outside scheduler. Only launchd has them; elsewhere unloading is a no-op.
#include <filesystem>
#include <functional>

namespace lanterna {

struct LaunchAgentControl {
    // Unloads the agent described by a plist file; the outcome is ignored by design.
    std::function<void(const std::filesystem::path& plist)> unload;
};

// macOS: runs "launchctl unload <plist>" and waits for it. Other systems: does nothing.
LaunchAgentControl system_launch_agents();

}  // namespace lanterna
