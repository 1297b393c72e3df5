/*
 * Checks RestartPolicy, the crash-restart bookkeeping. next_restart looks at the consecutive
 * count, the time since the last recorded spawn and the enabled and pending flags, then either
 * schedules a restart with a delay or returns nothing. Each schedule bumps generation. still_due
 * tells whether a scheduled generation is still current, and reset cancels it. restart_delay_ms is
 * tested on its own for doubling, capping and overflow.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "supervision/restart_policy.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
using Clock = RestartPolicy::Clock;

TEST(RestartPolicyTest, DefaultsAreTheSharedOnes) {
    RestartPolicy p;
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.max_restarts, 10u);
    EXPECT_EQ(p.base_delay_ms, 1000u);
    EXPECT_EQ(p.max_delay_ms, 60000u);
    EXPECT_EQ(p.reset_after_secs, 300u);
    EXPECT_EQ(p.consecutive, 0u);
    EXPECT_FALSE(p.pending);
    EXPECT_FALSE(p.last_restart_at);
}

TEST(RestartPolicyTest, ElevenQuickCrashesRestartTenTimesThenStop) {
    RestartPolicy p;
    auto now = Clock::time_point{} + 1000h;
    p.record_spawn(now);
    // Each delay is base_delay_ms doubled once per earlier consecutive crash and capped at
    // max_delay_ms. The seventh crash would be 1000 × 64 = 64000, so it and the later ones read
    // 60000.
    const std::vector<std::int64_t> expected = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        now += 10s;  // each crash well within 300 s of the spawn before it
        auto before = p.generation;
        auto delay = p.next_restart(now);
        ASSERT_TRUE(delay) << "crash " << i + 1;
        EXPECT_EQ(delay->count(), expected[i]) << "crash " << i + 1;
        EXPECT_TRUE(p.pending);
        EXPECT_EQ(p.generation, before + 1);
        EXPECT_TRUE(p.still_due(p.generation));
        now += *delay;
        p.record_spawn(now);
    }
    now += 10s;
    // After ten restarts the consecutive count equals max_restarts, so the next crash returns
    // nothing and clears both pending and the spawn time.
    EXPECT_FALSE(p.next_restart(now)) << "the eleventh crash schedules nothing";
    EXPECT_FALSE(p.pending);
    EXPECT_FALSE(p.last_restart_at);
}

TEST(RestartPolicyTest, Cases) {
    struct Case {
        const char* name;
        bool enabled;
        bool pending;
        std::uint32_t consecutive;
        std::optional<std::chrono::seconds> since_spawn;  // none: no spawn recorded
        std::optional<std::int64_t> delay;
        std::uint32_t consecutive_after;
    };
    const Case cases[] = {
        {"first crash", true, false, 0, 5s, 1000, 1},
        {"disabled", false, false, 0, 5s, std::nullopt, 0},
        {"already pending", true, true, 3, 5s, std::nullopt, 3},
        {"exactly 300 s keeps the count", true, false, 10, 300s, std::nullopt, 10},
        {"301 s starts again from 0", true, false, 10, 301s, 1000, 1},
        {"no spawn recorded keeps the count", true, false, 10, std::nullopt, std::nullopt, 10},
        {"sixth crash", true, false, 5, 1s, 32000, 6},
        {"seventh crash is capped", true, false, 6, 1s, 60000, 7},
    };
    for (const auto& c : cases) {
        RestartPolicy p;
        p.enabled = c.enabled;
        p.pending = c.pending;
        p.consecutive = c.consecutive;
        auto now = Clock::time_point{} + 1000h;
        // The spawn time is written straight into last_restart_at, so since_spawn is measured back
        // from now. Leaving it unset models a policy that never recorded a spawn.
        if (c.since_spawn) p.last_restart_at = now - *c.since_spawn;
        auto delay = p.next_restart(now);
        ASSERT_EQ(delay.has_value(), c.delay.has_value()) << c.name;
        if (delay) {
            EXPECT_EQ(delay->count(), *c.delay) << c.name;
        }
        EXPECT_EQ(p.consecutive, c.consecutive_after) << c.name;
    }
}

TEST(RestartPolicyTest, DelayDoublesAndCapsWithoutOverflow) {
    EXPECT_EQ(restart_delay_ms(1000, 60000, 0), 1000u);
    EXPECT_EQ(restart_delay_ms(1000, 60000, 5), 32000u);
    EXPECT_EQ(restart_delay_ms(1000, 60000, 6), 60000u);
    // With an unbounded cap, 50 earlier crashes still give only 1000 × 2^10.
    EXPECT_EQ(restart_delay_ms(1000, UINT64_MAX, 50), 1024000u) << "exponent stops at 10";
    // UINT64_MAX / 2 times 8 would wrap, and the expected result is the cap rather than a wrapped
    // value.
    EXPECT_EQ(restart_delay_ms(UINT64_MAX / 2, 77, 3), 77u) << "overflow gives the cap";
}

TEST(RestartPolicyTest, ResetCancelsScheduledRestart) {
    RestartPolicy p;
    auto now = Clock::now();
    p.record_spawn(now);
    ASSERT_TRUE(p.next_restart(now));
    auto scheduled = p.generation;
    p.consecutive = 4;
    p.reset();
    // reset makes the generation returned by the earlier schedule stale. It also clears the count
    // that was raised by hand just before.
    EXPECT_FALSE(p.still_due(scheduled));
    EXPECT_EQ(p.consecutive, 0u);
    EXPECT_FALSE(p.pending);
    EXPECT_FALSE(p.last_restart_at);
}

}  // namespace
}  // namespace lanterna
