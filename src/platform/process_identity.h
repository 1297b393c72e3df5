#pragma once
// Who a process id belongs to right now. A pid alone is not an identity: once a process ends, the system may give
// its number to an unrelated one. The start time (in clock ticks since boot) and the command line together tell
// "still the same process" from "a stranger that reused the number".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lanterna::platform {

struct ProcessIdentity {
    int pid = 0;
    std::uint64_t start_ticks = 0;
    int process_group = 0;
    std::vector<std::string> command_line;
};

// None when no such process exists (or it is a zombie, which holds no resources but its number).
std::optional<ProcessIdentity> process_identity(int pid);

// This process's id.
int current_process_id();

// Signals a process group (negative-pid kill); false when the group is gone.
bool signal_process_group(int group, int signal_number);
bool signal_process(int pid, int signal_number);

}  // namespace lanterna::platform
