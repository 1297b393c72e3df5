/*
 * Reads the system wall clock, which can step backwards when the clock is adjusted.
 */
#include "core/clock.h"

#include <chrono>

namespace lanterna {

std::uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace lanterna
