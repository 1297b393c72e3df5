#include "common/parent_watch.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/stop_signal.h"

namespace lanterna::sidecar {

void stop_when_parent_exits(int parent_pid) {
    if (parent_pid <= 0) return;
    // A parent that is already gone has handed us to another process before this check.
    std::thread([parent_pid] {
        while (!stop_requested()) {
            if (::getppid() != parent_pid) {
                request_stop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }).detach();
}

}  // namespace lanterna::sidecar
