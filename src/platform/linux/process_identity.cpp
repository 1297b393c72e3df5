/*
 * Reads a live process's group, start time and command line from /proc, and sends signals to a
 * process or its group. The start time in clock ticks lets callers tell a process apart from a
 * later one that reuses its pid. Zombie and dead processes, and unreadable or malformed stat
 * lines, yield none.
 */
#include "platform/process_identity.h"

#include <unistd.h>
#include <csignal>

#include <fstream>
#include <sstream>

namespace lanterna::platform {

std::optional<ProcessIdentity> process_identity(int pid) {
    if (pid <= 0) return std::nullopt;
    std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream stat_file(dir + "/stat");
    std::string stat;
    if (!stat_file || !std::getline(stat_file, stat)) return std::nullopt;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so fields count from the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> after;
    std::string word;
    while (fields >> word) after.push_back(word);
    // after[0] is field 3 (state); field 5 is the group, field 22 the start time.
    if (after.size() < 20 || after[0] == "Z" || after[0] == "X") return std::nullopt;
    ProcessIdentity id;
    id.pid = pid;
    try {
        id.process_group = std::stoi(after[2]);
        id.start_ticks = std::stoull(after[19]);
    } catch (...) {
        return std::nullopt;
    }
    std::ifstream cmdline_file(dir + "/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
    std::string part;
    // cmdline separates arguments with NUL bytes. A last argument without its NUL is kept too, and
    // an empty file gives an empty list.
    for (char c : raw) {
        if (c == '\0') {
            id.command_line.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty()) id.command_line.push_back(part);
    return id;
}

// Only positive values reach kill: zero would signal our own group, and a negative group would
// turn -group into a single pid.
bool signal_process_group(int group, int signal_number) { return group > 0 && ::kill(-group, signal_number) == 0; }

// kill(0) would signal our own group and kill(-1) every permitted process, so only positive pids
// pass.
bool signal_process(int pid, int signal_number) { return pid > 0 && ::kill(pid, signal_number) == 0; }

int current_process_id() { return static_cast<int>(::getpid()); }

}  // namespace lanterna::platform
