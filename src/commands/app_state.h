#pragma once
// The long-lived states a command may reach, held by type: the app puts each manager in (`state.set(&engine)`)
// and a command asks for the one it needs (`state.get<EngineManager>()`, null when absent), so the command
// library knows none of them and a test wires only what it needs.
#include <utility>
#include <vector>

namespace lanterna {

class AppState {
public:
    template <typename T>
    void set(T* state) {
        for (auto& slot : slots_)
            if (slot.first == key<T>()) {
                slot.second = state;
                return;
            }
        slots_.emplace_back(key<T>(), state);
    }

    template <typename T>
    T* get() const {
        for (const auto& slot : slots_)
            if (slot.first == key<T>()) return static_cast<T*>(slot.second);
        return nullptr;
    }

private:
    // One address per type, also for types only declared here.
    template <typename T>
    static const void* key() {
        static char tag;
        return &tag;
    }

    std::vector<std::pair<const void*, void*>> slots_;
};

}  // namespace lanterna
