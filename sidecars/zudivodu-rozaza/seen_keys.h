#pragma once
// What the router has already taken from the platforms: message ids (a platform delivers a message again when it
// is unsure it arrived) and the signatures of callbacks whose signature does not cover the body. Kept across
// restarts, so a replayed callback is not answered again after the router comes back.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace lanterna::router_program {

class SeenKeys {
public:
    // `file`: one key per line, owner-only; empty keeps the keys in memory only. The newest `limit` keys count.
    SeenKeys(std::filesystem::path file, std::size_t limit);

    // True when `key` is new; it is remembered from then on.
    bool add(const std::string& key);

private:
    void remember(std::string key);

    std::filesystem::path file_;
    std::size_t limit_;
    std::mutex mutex_;
    std::deque<std::string> order_;  // oldest first
    std::set<std::string> keys_;
    std::size_t lines_ = 0;  // in the file, since it was last written whole
};

}  // namespace lanterna::router_program
