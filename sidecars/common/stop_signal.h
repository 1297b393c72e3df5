#pragma once
// How a long-running helper program learns that it should stop: SIGTERM, SIGINT or SIGHUP, or a request from its
// own API (POST /shutdown). Call `block_stop_signals` first thing in main, before any thread starts, so the
// signals reach only the waiting thread.
#include <chrono>
#include <optional>

namespace lanterna::sidecar {

void block_stop_signals();
// Asks the waiter to return (from any thread; `block_stop_signals` must have run).
void request_stop();
bool stop_requested();
// Waits until a stop signal arrives or `request_stop` is called; answers the signal number, or none for a request.
std::optional<int> wait_for_stop();

}  // namespace lanterna::sidecar
