#pragma once
// A helper program that another program started for its own use ends when that program is gone, even when the
// starter died without stopping it (a crash, SIGKILL): otherwise it would keep its port from the next start.
namespace lanterna::sidecar {

// Polls twice a second whether the parent is still `parent_pid`; when not, asks the stop waiter to return.
// Does nothing for a pid that is not positive.
void stop_when_parent_exits(int parent_pid);

}  // namespace lanterna::sidecar
