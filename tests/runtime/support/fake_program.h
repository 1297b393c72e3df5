/*
 * Helpers for tests that must wait on other processes: scripts get a shell header and execute
 * permission, and polling helpers check conditions on a fixed interval instead of sleeping for one
 * fixed span.
 */
#pragma once
// Small programs the runtime tests write for themselves, and waiting helpers for asynchronous outcomes.
#include <signal.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_env.h"

namespace lanterna::testing::proc {

// The file gets a /bin/sh header and mode 0755, so it can be run directly as a program.
inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
    write_text(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
}

// Polls every 10 ms until the deadline. One last check after the deadline means a condition that
// came true in the final interval still counts.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// kill(pid, 0) still succeeds for a zombie. The state letter in /proc/<pid>/stat, two characters
// past the last ')', is also checked; the last ')' is used because the command name inside the
// parentheses may itself contain ')'.
inline bool process_alive(int pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    return line[close + 2] != 'Z';
}

// Gives 0 when the file is missing or holds no number, and process_alive treats 0 as not alive.
inline int read_pid(const std::filesystem::path& path) {
    std::ifstream in(path);
    int pid = 0;
    in >> pid;
    return pid;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace lanterna::testing::proc
