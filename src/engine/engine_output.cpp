// The reader of the engine's output (direct runtime) and the restart it schedules after a crash.
#include "core/executor.h"
#include "engine/engine_state.h"

namespace lanterna {

void EngineManager::Impl::watch_output(std::uint64_t id, std::shared_ptr<EngineProcessRecord> rec,
                                       ProcessEvents events) {
    while (auto event = events.next()) {
        bool final = false;
        bool clean = false;
        {
            std::lock_guard rec_lock(rec->mutex);
            switch (event->kind) {
                case ProcessEventKind::Stdout: rec->out.add(event->data); break;
                case ProcessEventKind::Stderr: rec->err.add(event->data); break;
                case ProcessEventKind::Error:
                    rec->err.add(event->data);
                    rec->ended = true;
                    final = true;
                    break;
                case ProcessEventKind::Terminated:
                    rec->exit_code = event->exit_code;
                    rec->ended = true;
                    final = true;
                    clean = event->exit_code == 0;
                    break;
            }
        }
        rec->changed.notify_all();
        if (!final) {
            // A start holding the mutex through its early-exit check must not stall the record; whatever is not
            // taken now is taken by the next event or the next snapshot.
            Lock lock(mutex, std::try_to_lock);
            if (lock.owns_lock() && spawn_id == id) sync_output_locked();
            continue;
        }
        Lock lock(mutex);
        if (spawn_id != id) return;  // an older child: a stop or a newer start owns the state now
        sync_output_locked();
        on_child_gone_locked(id, clean);
        return;
    }
}

void EngineManager::Impl::on_child_gone_locked(std::uint64_t, bool clean_exit) {
    if (clean_exit || stop_requested) {
        exited = true;
        stop_requested = false;
        restart_policy.reset();
        return;
    }
    auto params = restart_parameters_locked();
    exited = true;
    auto delay = restart_policy.next_restart(RestartPolicy::Clock::now());
    if (delay && params) schedule_restart_locked(*delay, std::move(*params));
}

void EngineManager::Impl::schedule_restart_locked(std::chrono::milliseconds delay, EngineStartRequest params) {
    auto generation = restart_policy.generation;
    if (tuning.on_restart_scheduled) tuning.on_restart_scheduled(delay);
    std::weak_ptr<Impl> weak = weak_from_this();
    Executor::shared().post_after(scaled(delay), [weak, generation, params = std::move(params)] {
        auto self = weak.lock();
        if (!self) return;
        EngineDependants deps;
        std::function<void()> began;
        {
            Lock lock(self->mutex);
            if (self->stop_requested || !self->restart_policy.still_due(generation)) return;
            self->restart_policy.pending = false;
            deps = self->dependants;
            began = self->tuning.on_restart_began;
        }
        if (began) began();
        (void)self->start(params, deps, true);
    });
}

}  // namespace lanterna
