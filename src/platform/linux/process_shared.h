#pragma once
// State shared between a child's handle, its event stream and its reader thread.
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/process.h"

namespace lanterna {

struct ProcessShared {
    pid_t pid = -1;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ProcessEvent> queue;
    bool final_taken = false;
    // Set under `mutex` right after the child was reaped; from then on its pid may belong to someone else,
    // so nothing signals the group any more.
    bool reaped = false;
    bool kill_requested = false;

    void push(ProcessEvent event) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(event));
        }
        changed.notify_all();
    }
};

// Reads both pipes until the child ends, then reaps it. Runs on a thread of its own per child.
void run_process_reader(const std::shared_ptr<ProcessShared>& shared, int stdout_fd, int stderr_fd, int pidfd);

// Length of a trailing incomplete UTF-8 sequence that should wait for the next read (0 to 3 bytes).
std::size_t incomplete_utf8_tail(std::string_view bytes);

}  // namespace lanterna
