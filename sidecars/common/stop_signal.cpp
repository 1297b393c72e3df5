#include "common/stop_signal.h"

#include <pthread.h>
#include <unistd.h>
#include <csignal>

#include <atomic>

namespace lanterna::sidecar {
namespace {

std::atomic<bool> g_requested{false};

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // Our own wake-up for a stop asked through the API, so the waiter sleeps without polling.
    sigaddset(&set, SIGUSR2);
    return set;
}

}  // namespace

void block_stop_signals() {
    sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A peer that goes away mid-write must not end the program.
    signal(SIGPIPE, SIG_IGN);
}

void request_stop() {
    g_requested = true;
    kill(getpid(), SIGUSR2);
}

bool stop_requested() { return g_requested.load(); }

std::optional<int> wait_for_stop() {
    sigset_t set = stop_set();
    while (true) {
        int signal_number = sigwaitinfo(&set, nullptr);
        if (signal_number == SIGUSR2) {
            if (g_requested.load()) return std::nullopt;
            continue;
        }
        if (signal_number > 0) {
            g_requested = true;
            return signal_number;
        }
    }
}

}  // namespace lanterna::sidecar
