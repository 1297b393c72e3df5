#include "common/stop_signal.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace lanterna::sidecar {
namespace {

std::atomic<bool> g_requested{false};

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void block_stop_signals() {
    sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A peer that goes away mid-write must not end the program.
    signal(SIGPIPE, SIG_IGN);
}

void request_stop() { g_requested = true; }

bool stop_requested() { return g_requested.load(); }

std::optional<int> wait_for_stop() {
    sigset_t set = stop_set();
    // Short waits so a request from the API is seen without a signal of its own.
    timespec slice{0, 100 * 1000 * 1000};
    while (!g_requested.load()) {
        int signal_number = sigtimedwait(&set, nullptr, &slice);
        if (signal_number > 0) {
            g_requested = true;
            return signal_number;
        }
    }
    return std::nullopt;
}

}  // namespace lanterna::sidecar
