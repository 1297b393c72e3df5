/*
 * Keeps a bounded, ordered set of keys. When it has a file, each new key is appended as one line,
 * and from time to time the file is rewritten with only the keys still held. The constructor
 * replays the file through the same eviction rule, and add holds the mutex for both the lookup and
 * the write.
 */
#include "zudivodu-rozaza/seen_keys.h"

#include <cstdio>

#include "core/files.h"

namespace lanterna::router_program {

SeenKeys::SeenKeys(std::filesystem::path file, std::size_t limit) : file_(std::move(file)), limit_(limit) {
    if (file_.empty()) return;
    auto text = read_file(file_);
    if (!text) return;
    std::size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        // Blank lines, such as the one after a final newline, are skipped and not counted.
        if (end > start) {
            remember(text->substr(start, end - start));
            ++lines_;
        }
        start = end + 1;
    }
}

void SeenKeys::remember(std::string key) {
    // A key already held is neither moved to the newest position nor appended again.
    if (!keys_.insert(key).second) return;
    order_.push_back(std::move(key));
    if (order_.size() > limit_) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
}

bool SeenKeys::add(const std::string& raw) {
    std::string key = raw;
    // The file holds one key per line, so "a\nb" is stored as "a b" and then also matches a later
    // "a b".
    for (char& c : key)
        if (c == '\n' || c == '\r') c = ' ';
    std::lock_guard lock(mutex_);
    if (keys_.count(key)) return false;
    remember(key);
    if (file_.empty()) return true;
    // Appending keeps each message cheap; the file is written anew, newest keys only, once it holds twice as many.
    if (++lines_ > 2 * limit_) {
        std::string whole;
        for (const auto& kept : order_) whole += kept + "\n";
        if (write_file_atomic(file_, whole, std::filesystem::perms(0600)))
            lines_ = order_.size();
        else
            std::fprintf(stderr, "[router] could not rewrite %s\n", file_.c_str());
    } else if (auto appended = append_private_file(file_, key + "\n"); !appended) {
        std::fprintf(stderr, "[router] could not record a handled message in %s: %s\n", file_.c_str(),
                     appended.error().c_str());
    }
    return true;
}

}  // namespace lanterna::router_program
