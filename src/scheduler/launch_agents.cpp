#include "scheduler/launch_agents.h"

#if defined(__APPLE__)
#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>
#include <string>

extern char** environ;
#else
#include <chrono>

#include "platform/process.h"
#endif

namespace lanterna {

LaunchAgentControl system_launch_agents() {
#if defined(__APPLE__)
    LaunchAgentControl control;
    control.unload = [](const std::filesystem::path& plist) {
        std::string path = plist.string();
        char* argv[] = {const_cast<char*>("launchctl"), const_cast<char*>("unload"), path.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "launchctl", nullptr, nullptr, argv, environ) != 0) return;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    };
    return control;
#else
    // No launchd: there is no agent to unload; the files themselves are still removed by the caller.
    LaunchAgentControl control;
    control.unload = [](const std::filesystem::path&) {};
    auto systemctl = [](std::vector<std::string> args) {
        SpawnOptions options;
        options.program = "systemctl";
        options.args = std::move(args);
        // Missing systemctl or no user manager (containers, CI): nothing to stop, and nothing to report.
        (void)run_process(options, std::chrono::seconds(15));
    };
    control.stop_timer = [systemctl](const std::string& unit) { systemctl({"--user", "disable", "--now", unit}); };
    control.reload_units = [systemctl] { systemctl({"--user", "daemon-reload"}); };
    return control;
#endif
}

}  // namespace lanterna
