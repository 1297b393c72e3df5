/*
 * Keeps a process-wide map from integer tokens to listeners behind one mutex, with tokens counting
 * up from 1. Emitting copies the listeners under the lock and calls them after releasing it. So a
 * listener removed during an emit may still receive that event.
 */
#include "core/events.h"

#include <map>
#include <mutex>
#include <vector>

namespace lanterna {
namespace {

struct Sink {
    std::mutex mutex;
    std::map<int, EventListener> listeners;
    int next = 1;
};

Sink& sink() {
    static Sink instance;
    return instance;
}

}  // namespace

int subscribe_events(EventListener listener) {
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    int token = s.next++;
    s.listeners.emplace(token, std::move(listener));
    return token;
}

void unsubscribe_events(int token) {
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    s.listeners.erase(token);
}

void emit_event(const std::string& name, const Json& payload) {
    std::vector<EventListener> listeners;
    {
        auto& s = sink();
        std::lock_guard lock(s.mutex);
        for (auto& [_, l] : s.listeners) listeners.push_back(l);
    }
    // Called outside the lock so a listener may subscribe or emit in turn.
    for (auto& l : listeners) l(name, payload);
}

}  // namespace lanterna
