#include "scheduler/launch_agents.h"

#if defined(__APPLE__)
#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>
#include <string>

extern char** environ;
#endif

namespace lanterna {

LaunchAgentControl system_launch_agents() {
#if defined(__APPLE__)
    return {[](const std::filesystem::path& plist) {
        std::string path = plist.string();
        char* argv[] = {const_cast<char*>("launchctl"), const_cast<char*>("unload"), path.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "launchctl", nullptr, nullptr, argv, environ) != 0) return;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }};
#else
    // No launchd: there is no agent to unload; the files themselves are still removed by the caller.
    return {[](const std::filesystem::path&) {}};
#endif
}

}  // namespace lanterna
