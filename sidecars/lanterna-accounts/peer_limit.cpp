#include "lanterna-accounts/peer_limit.h"

#include <algorithm>

#include "core/clock.h"

namespace lanterna::accounts_program {
namespace {

// Beyond this many remembered addresses, those whose allowance is whole again are forgotten; if all are still
// counting, the table starts over rather than grow without end.
constexpr std::size_t kMaxPeers = 4096;

}  // namespace

PeerLimit::PeerLimit(std::int64_t burst, std::int64_t interval_ms, Clock clock)
    : burst_(std::max<std::int64_t>(burst, 1)),
      interval_ms_(std::max<std::int64_t>(interval_ms, 1)),
      clock_(clock ? std::move(clock) : Clock([] { return static_cast<std::int64_t>(now_ms()); })) {}

std::int64_t PeerLimit::take(const std::string& peer) {
    const std::int64_t now = clock_();
    std::lock_guard lock(mutex_);
    auto found = full_at_.find(peer);
    std::int64_t full_at = found == full_at_.end() ? now : std::max(found->second, now);
    // Each use pushes the time the allowance is whole one interval later; a burst's worth ahead is the limit.
    std::int64_t over = full_at + interval_ms_ - now - burst_ * interval_ms_;
    if (over > 0) return (over + 999) / 1000;
    if (found == full_at_.end() && full_at_.size() >= kMaxPeers) {
        std::erase_if(full_at_, [now](const auto& entry) { return entry.second <= now; });
        if (full_at_.size() >= kMaxPeers) full_at_.clear();
    }
    full_at_[peer] = full_at + interval_ms_;
    return 0;
}

}  // namespace lanterna::accounts_program
