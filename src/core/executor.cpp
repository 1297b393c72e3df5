/*
 * Runs tasks on a pool of threads that grows on demand and does not shrink until shutdown. post
 * queues a task and starts a worker unless enough are idle, and post_after files a task in a
 * deadline-ordered map. Each worker moves due timers into the ready queue before taking the next
 * task. All state lives in Impl behind one mutex and condition variable, and tasks run with the
 * lock released. shutdown refuses further posts, drops pending timers, and joins the workers once
 * they have drained the ready queue.
 */
#include "core/executor.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lanterna {

struct Executor::Impl {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> ready;
    // Keyed by deadline, with equal deadlines kept in insertion order. The id stored beside each
    // task lets cancel find it.
    std::multimap<Clock::time_point, std::pair<std::uint64_t, Task>> timers;
    std::vector<std::thread> workers;
    // Workers blocked in a wait, counted around the wait in run, so posting can tell whether a
    // sleeping worker will pick up new work.
    std::size_t idle = 0;
    std::uint64_t next_id = 1;
    bool stopping = false;

    void spawn_worker_locked() {
        workers.emplace_back([this] { run(); });
    }

    // Example: after post pushes a task, 1 idle worker gives 1 < 2 and spawns a new one, while 2
    // idle workers give 2 < 2 and spawn none.
    void ensure_capacity_locked() {
        // Every task may block (reads, health waits), so never queue behind a busy worker.
        if (idle < ready.size() + 1 && !stopping) spawn_worker_locked();
    }

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            auto now = Clock::now();
            while (!timers.empty() && timers.begin()->first <= now) {
                ready.push_back(std::move(timers.begin()->second.second));
                timers.erase(timers.begin());
            }
            if (!ready.empty()) {
                Task task = std::move(ready.front());
                ready.pop_front();
                // This worker is about to be busy while more work waits, so another free worker is
                // ensured first.
                if (!ready.empty() || !timers.empty()) ensure_capacity_locked();
                lock.unlock();
                task();
                lock.lock();
                continue;
            }
            // Reached only with the ready queue empty, so every task posted before shutdown still
            // runs.
            if (stopping) return;
            ++idle;
            // With no timers, only a notify from post, post_after or shutdown wakes the worker.
            if (timers.empty()) {
                wake.wait(lock);
            } else {
                // A copy: the timer's node may be erased by another worker while this one waits.
                const auto deadline = timers.begin()->first;
                wake.wait_until(lock, deadline);
            }
            --idle;
        }
    }
};

Executor::Executor() : impl_(new Impl) {}

Executor::~Executor() {
    shutdown();
    delete impl_;
}

Executor& Executor::shared() {
    // Never destroyed: at process exit a worker may still sit in a blocking read, and joining it would hang the exit.
    static Executor* instance = new Executor;
    return *instance;
}

// After shutdown the task is dropped without running.
void Executor::post(Task task) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->ready.push_back(std::move(task));
    impl_->ensure_capacity_locked();
    impl_->wake.notify_one();
}

std::uint64_t Executor::post_after(std::chrono::milliseconds delay, Task task) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return 0;
    auto id = impl_->next_id++;
    impl_->timers.emplace(Impl::Clock::now() + delay, std::make_pair(id, std::move(task)));
    // A new timer needs some waiting worker to watch its deadline, so one is started when none is
    // idle. notify_all wakes workers waiting for a later deadline so they recompute it.
    if (impl_->workers.empty() || impl_->idle == 0) impl_->spawn_worker_locked();
    impl_->wake.notify_all();
    return id;
}

// A linear scan over the timers. It returns false once the timer has fired into the ready queue,
// for an unknown id, and for 0, which post_after returns after shutdown.
bool Executor::cancel(std::uint64_t id) {
    std::lock_guard lock(impl_->mutex);
    for (auto it = impl_->timers.begin(); it != impl_->timers.end(); ++it) {
        if (it->second.first == id) {
            impl_->timers.erase(it);
            return true;
        }
    }
    return false;
}

void Executor::shutdown() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->timers.clear();
        workers.swap(impl_->workers);
        impl_->wake.notify_all();
    }
    for (auto& w : workers) {
        // shutdown may run inside a task on one of the workers; a thread cannot join itself, so
        // that worker is detached instead.
        if (w.get_id() == std::this_thread::get_id())
            w.detach();
        else if (w.joinable())
            w.join();
    }
}

}  // namespace lanterna
