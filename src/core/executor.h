#pragma once
// The shared asynchronous runtime: a small pool for output readers, scheduled restarts, health waits and
// asynchronous commands. Blocking tasks are fine; the pool grows to keep `min_idle` workers free.
#include <chrono>
#include <cstdint>
#include <functional>

namespace lanterna {

using Task = std::function<void()>;

class Executor {
public:
    static Executor& shared();

    void post(Task task);
    // Runs `task` after `delay`; returns an id usable with `cancel`.
    std::uint64_t post_after(std::chrono::milliseconds delay, Task task);
    // True when the task had not started yet and will not run.
    bool cancel(std::uint64_t id);
    // Stops accepting work and joins the workers (tests and process exit).
    void shutdown();

    ~Executor();

private:
    Executor();
    struct Impl;
    Impl* impl_;
};

}  // namespace lanterna
