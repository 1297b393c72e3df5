#pragma once
// How often one address may make the service create something (a sign-in attempt, a confirmed login and its
// user): a burst, then one more every interval. Without it one client can fill the database as fast as it asks.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lanterna-accounts/store.h"

namespace lanterna::accounts_program {

class PeerLimit {
public:
    // `clock`: none reads the system clock.
    PeerLimit(std::int64_t burst, std::int64_t interval_ms, Clock clock = {});

    // 0 when `peer` may go ahead (and it is counted), else the whole seconds it should wait.
    std::int64_t take(const std::string& peer);

private:
    const std::int64_t burst_, interval_ms_;
    Clock clock_;
    std::mutex mutex_;
    // Per peer the time its allowance is whole again; a peer past it is the same as one never seen.
    std::unordered_map<std::string, std::int64_t> full_at_;
};

}  // namespace lanterna::accounts_program
