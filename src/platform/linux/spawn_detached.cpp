#include "platform/spawn_detached.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace lanterna {

Status spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return make_error("nothing to run");
    std::vector<char*> raw;
    raw.reserve(argv.size());
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The helper must not write into our stdout, which tests and scripts read line by line.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Nor hold our listening sockets or bridge connections open after we close them.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return make_error(std::string(argv[0]) + ": " + std::strerror(rc));
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return ok_status();
}

}  // namespace lanterna
