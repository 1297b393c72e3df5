#pragma once
// The per-job timetable entries of the outside scheduler: launchd agents on macOS, systemd user timers on Linux.
// Unloading and stopping are best effort: the caller ignores their outcome and removes the files itself.
#include <filesystem>
#include <functional>
#include <string>

namespace lanterna {

struct LaunchAgentControl {
    // Unloads the agent described by a plist file; the outcome is ignored by design.
    std::function<void(const std::filesystem::path& plist)> unload;
    // Stops and disables one timer unit ("<label>.timer"); unset where there is no user service manager.
    std::function<void(const std::string& timer_unit)> stop_timer;
    // Makes the service manager forget removed unit files; unset like `stop_timer`.
    std::function<void()> reload_units;
};

// macOS: runs "launchctl unload <plist>" and waits for it. Linux: "systemctl --user disable --now <timer>" and
// "systemctl --user daemon-reload", each under a time limit.
LaunchAgentControl system_launch_agents();

}  // namespace lanterna
