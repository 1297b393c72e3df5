/*
 * Turns consecutive crashes into exponentially growing restart delays. next_restart marks one
 * restart pending and bumps the generation, record_spawn clears pending at the spawn, and reset
 * cancels any pending restart by bumping the generation too.
 */
#include "supervision/restart_policy.h"

#include <algorithm>
#include <limits>

namespace lanterna {

void RestartPolicy::reset() {
    consecutive = 0;
    last_restart_at.reset();
    pending = false;
    ++generation;
}

void RestartPolicy::record_spawn(Clock::time_point now) {
    pending = false;
    last_restart_at = now;
}

std::uint64_t restart_delay_ms(std::uint64_t base_delay_ms, std::uint64_t max_delay_ms, std::uint32_t n) {
    // With the defaults, n=3 gives 1000*8 = 8000 ms, and n of 10 or more gives 1000*1024 =
    // 1024000, which is cut to 60000.
    std::uint32_t shift = std::min<std::uint32_t>(n, 10);
    std::uint64_t factor = std::uint64_t{1} << shift;
    if (base_delay_ms > std::numeric_limits<std::uint64_t>::max() / factor) return max_delay_ms;
    return std::min(base_delay_ms * factor, max_delay_ms);
}

std::optional<std::chrono::milliseconds> RestartPolicy::next_restart(Clock::time_point now) {
    if (!enabled || pending) return std::nullopt;
    if (last_restart_at) {
        auto whole_secs = std::chrono::duration_cast<std::chrono::seconds>(now - *last_restart_at).count();
        // More than reset_after_secs since the last spawn starts the count over, so only crashes
        // close together add up toward max_restarts.
        if (whole_secs > 0 && static_cast<std::uint64_t>(whole_secs) > reset_after_secs) consecutive = 0;
    }
    if (consecutive >= max_restarts) {
        last_restart_at.reset();
        return std::nullopt;
    }
    std::uint32_t n = consecutive;
    ++consecutive;
    pending = true;
    last_restart_at.reset();
    ++generation;
    return std::chrono::milliseconds(restart_delay_ms(base_delay_ms, max_delay_ms, n));
}

}  // namespace lanterna
