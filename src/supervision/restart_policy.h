#pragma once
// Restart bookkeeping shared by every supervised child (the engine, orchestrator, quillion server and router).
// Pure: the caller passes "now", so tests drive it with a fake clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace lanterna {

struct RestartPolicy {
    using Clock = std::chrono::steady_clock;

    bool enabled = true;
    std::uint32_t max_restarts = 10;
    std::uint64_t base_delay_ms = 1000;
    std::uint64_t max_delay_ms = 60000;
    std::uint64_t reset_after_secs = 300;

    std::optional<Clock::time_point> last_restart_at;
    std::uint32_t consecutive = 0;
    std::uint64_t generation = 0;
    bool pending = false;

    // After a stop or a clean exit: count back to 0, nothing pending, scheduled restarts cancelled.
    void reset();
    // At every spawn: a restart that was pending has now happened.
    void record_spawn(Clock::time_point now);
    // The delay of the restart due after a crash, or none (disabled, already pending, or too many in a row).
    // A due restart sets `pending` and bumps `generation`; the caller keeps that generation to check later.
    std::optional<std::chrono::milliseconds> next_restart(Clock::time_point now);

    // Whether a restart scheduled with `scheduled_generation` may still run.
    bool still_due(std::uint64_t scheduled_generation) const { return pending && generation == scheduled_generation; }
};

// base * 2^min(n, 10), capped at `max_delay_ms` (also on overflow).
std::uint64_t restart_delay_ms(std::uint64_t base_delay_ms, std::uint64_t max_delay_ms, std::uint32_t n);

}  // namespace lanterna

namespace lanterna {

// Test and benchmark hook of a supervised child; production leaves it alone.
struct RestartTuning {
    // Multiplies restart delays (1.0 = the real 1 s ... 60 s); the engine also scales its early-exit window.
    double time_scale = 1.0;
    // Called with the unscaled delay whenever a restart is scheduled.
    std::function<void(std::chrono::milliseconds delay)> on_restart_scheduled;
    // Called when a scheduled restart is still due and about to run.
    std::function<void()> on_restart_began;

    std::chrono::milliseconds scaled(std::chrono::milliseconds delay) const {
        return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(delay.count()) * time_scale));
    }
};

}  // namespace lanterna
