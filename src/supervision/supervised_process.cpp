#include "supervision/supervised_process.h"

#include <condition_variable>
#include <mutex>

#include "core/executor.h"
#include "core/text.h"

namespace lanterna {

namespace {

// A tail is cut only once it passes 64 KiB, and then back to twice the captured length, so cutting
// happens rarely and trimming still has room.
constexpr std::size_t kTailBytes = 64 * 1024;
constexpr std::size_t kTailKeepChars = 2 * kCapturedOutputChars;

// A bounded tail of one stream, long enough to trim white space before cutting to the captured length.
void add_to_tail(std::string& tail, std::string_view chunk) {
    tail += chunk;
    if (tail.size() > kTailBytes) tail = keep_last_chars(tail, kTailKeepChars);
}

}  // namespace

// Holds one supervised child in a shared Impl. adopt installs the child and posts a reader to the
// shared executor. The reader records output and the end under the mutex, and on_gone chooses
// between a reset and a scheduled restart. Each reader carries the spawn_id and each timer the
// policy generation it started with, and does nothing once that number has moved on. That is how
// stops, newer spawns and the destructor outrun them. Hooks and restart actions run with the mutex
// released.
struct SupervisedProcess::Impl : std::enable_shared_from_this<SupervisedProcess::Impl> {
    std::mutex mutex;
    std::condition_variable changed;
    SupervisionHooks hooks;
    RestartTuning tuning;
    RestartPolicy policy;
    // Released by begin_stop, by adopt_elsewhere, and by a snapshot that finds the child ended.
    std::optional<ChildProcess> child;
    std::optional<std::string> last_stdout;
    std::optional<std::string> last_stderr;
    // Set by the reader's final event or by finish_stop; snapshot uses it to drop a handle whose
    // child has ended.
    bool exited = false;
    // Makes the next end count as deliberate: on_gone resets the policy instead of restarting, and
    // pending timers give up.
    bool stop_requested = false;
    // Set only by the destructor; on_gone and the timers check it before doing anything.
    bool closed = false;
    // The generation of the last restart that began.
    std::optional<std::uint64_t> restart_generation;

    // Bumped at every adoption (and by a detaching stop): the reader of an older child leaves the state alone.
    std::uint64_t spawn_id = 0;
    // The current child's end, as its reader saw it.
    bool ended = false;
    // Kept for wait_for_end, apart from the captured output that exit_message may replace.
    std::optional<int> exit_code;
    std::string stdout_tail;
    std::string stderr_tail;

    void read(std::uint64_t id, const ProcessEvents& events);
    void on_gone(std::uint64_t id, bool clean_exit);
    void schedule(std::chrono::milliseconds delay, std::uint64_t generation, RestartAction action);
};

// Drains events until an Error or Terminated event. Events of a superseded spawn change nothing,
// and only the final event of the current spawn wakes waiters and goes on to on_gone.
void SupervisedProcess::Impl::read(std::uint64_t id, const ProcessEvents& events) {
    while (auto event = events.next()) {
        bool final = event->kind == ProcessEventKind::Error || event->kind == ProcessEventKind::Terminated;
        {
            std::lock_guard lock(mutex);
            if (id != spawn_id) continue;
            switch (event->kind) {
                case ProcessEventKind::Stdout:
                    append_captured(last_stdout, event->data);
                    add_to_tail(stdout_tail, event->data);
                    break;
                case ProcessEventKind::Stderr:
                // Error text is captured as standard error and also ends the child.
                case ProcessEventKind::Error:
                    append_captured(last_stderr, event->data);
                    add_to_tail(stderr_tail, event->data);
                    break;
                case ProcessEventKind::Terminated:
                    exit_code = event->exit_code;
                    // A signal death carries no exit code and leaves the captured output as it
                    // was. An exit code with exit_message set replaces standard error with the
                    // message.
                    if (event->exit_code && hooks.exit_message)
                        last_stderr = keep_last_chars(hooks.exit_message(*event->exit_code), kCapturedOutputChars);
                    break;
            }
            if (final) {
                ended = true;
                exited = true;
            }
        }
        if (!final) continue;
        changed.notify_all();
        // Only Terminated with code 0 counts as clean; an Error event or a signal death reaches
        // on_gone as a crash.
        bool clean = event->kind == ProcessEventKind::Terminated && event->exit_code == 0;
        on_gone(id, clean);
        return;
    }
}

// Decides in locked steps with the hooks called between them, and checks spawn_id and closed again
// each time, because an adopt or the destructor may come in while a hook runs.
void SupervisedProcess::Impl::on_gone(std::uint64_t id, bool clean_exit) {
    std::function<bool()> confirm;
    {
        std::lock_guard lock(mutex);
        if (id != spawn_id || closed) return;
        // A clean exit or a requested stop clears the request and resets the count, so nothing
        // restarts.
        if (clean_exit || stop_requested) {
            stop_requested = false;
            policy.reset();
            return;
        }
        confirm = hooks.confirm_crash;
    }
    // The work goes on elsewhere, so the policy is reset instead of counted, unless a newer child
    // was adopted meanwhile.
    if (confirm && !confirm()) {
        std::lock_guard lock(mutex);
        if (id == spawn_id) policy.reset();
        return;
    }
    std::optional<std::chrono::milliseconds> delay;
    std::uint64_t generation = 0;
    std::function<std::optional<RestartAction>()> source;
    {
        std::lock_guard lock(mutex);
        if (id != spawn_id || closed) return;
        // Yields none when restarts are disabled, one is already pending, or max_restarts is
        // reached. The generation read here is the one next_restart just bumped, and it is handed
        // to the timer.
        delay = policy.next_restart(RestartPolicy::Clock::now());
        generation = policy.generation;
        source = hooks.restart_action;
    }
    if (!delay || !source) return;
    auto action = source();
    if (!action) return;
    schedule(*delay, generation, std::move(*action));
}

// Reports the unscaled delay and posts the action after the scaled delay. The timer holds only a
// weak reference, so a destroyed block drops it.
void SupervisedProcess::Impl::schedule(std::chrono::milliseconds delay, std::uint64_t generation,
                                       RestartAction action) {
    RestartTuning t;
    {
        std::lock_guard lock(mutex);
        t = tuning;
    }
    if (t.on_restart_scheduled) t.on_restart_scheduled(delay);
    std::weak_ptr<Impl> weak = weak_from_this();
    Executor::shared().post_after(t.scaled(delay), [weak, generation, action = std::move(action)] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> began;
        {
            std::lock_guard lock(self->mutex);
            // Example: scheduled at generation 5, then begin_stop resets the policy to generation
            // 6. still_due then fails and the action is dropped, as it is after the destructor or
            // a newer schedule.
            if (self->closed || self->stop_requested || !self->policy.still_due(generation)) return;
            // Clearing pending lets the next crash schedule again, and restart_generation lets
            // restart_still_wanted compare against later resets.
            self->policy.pending = false;
            self->restart_generation = generation;
            began = self->tuning.on_restart_began;
        }
        if (began) began();
        action();
    });
}

SupervisedProcess::SupervisedProcess(SupervisionHooks hooks) : impl_(std::make_shared<Impl>()) {
    impl_->hooks = std::move(hooks);
}

// Only marks closed. The child keeps running, and its reader, which holds a strong reference,
// still drains it; on_gone then returns at once.
SupervisedProcess::~SupervisedProcess() {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
}

void SupervisedProcess::set_hooks(SupervisionHooks hooks) {
    std::lock_guard lock(impl_->mutex);
    impl_->hooks = std::move(hooks);
}

// The new spawn_id makes every older reader and its on_gone ignore their events. The reader is
// posted with this id and the child's event source.
void SupervisedProcess::adopt(SpawnedProcess&& spawned, std::string_view stdout_so_far,
                              std::string_view stderr_so_far) {
    std::uint64_t id;
    {
        std::lock_guard lock(impl_->mutex);
        id = ++impl_->spawn_id;
        impl_->child = spawned.child;
        impl_->last_stdout.reset();
        impl_->last_stderr.reset();
        if (!stdout_so_far.empty()) append_captured(impl_->last_stdout, stdout_so_far);
        if (!stderr_so_far.empty()) append_captured(impl_->last_stderr, stderr_so_far);
        // The tails start from the startup output exactly, while the captured copies go through
        // append_captured's limit.
        impl_->stdout_tail = std::string(stdout_so_far);
        impl_->stderr_tail = std::string(stderr_so_far);
        impl_->ended = false;
        impl_->exit_code.reset();
        impl_->exited = false;
        impl_->stop_requested = false;
        // Clears a pending restart and starts the quiet spell that next_restart measures for
        // resetting the count.
        impl_->policy.record_spawn(RestartPolicy::Clock::now());
    }
    auto self = impl_;
    Executor::shared().post([self, id, events = spawned.events] { self->read(id, events); });
}

// No reader is posted, so the block never learns of this child's end on its own; ended stays false
// until another adopt.
void SupervisedProcess::adopt_elsewhere() {
    std::lock_guard lock(impl_->mutex);
    ++impl_->spawn_id;
    impl_->child.reset();
    impl_->last_stdout.reset();
    impl_->last_stderr.reset();
    impl_->stdout_tail.clear();
    impl_->stderr_tail.clear();
    impl_->ended = false;
    impl_->exit_code.reset();
    impl_->exited = false;
    impl_->stop_requested = false;
    impl_->policy.record_spawn(RestartPolicy::Clock::now());
}

// The reset bumps the generation, which cancels any scheduled timer. Without detach_reader, the
// child's final event still reaches on_gone, which sees stop_requested and resets instead of
// restarting.
std::optional<ChildProcess> SupervisedProcess::begin_stop(bool detach_reader) {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
    impl_->policy.reset();
    // Moving spawn_id makes the old reader's events inert and makes current wait_for_end callers
    // return none.
    if (detach_reader) ++impl_->spawn_id;
    std::optional<ChildProcess> child = std::move(impl_->child);
    impl_->child.reset();
    return child;
}

void SupervisedProcess::finish_stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->exited = true;
    impl_->last_stdout.reset();
    impl_->last_stderr.reset();
}

std::optional<ChildProcess> SupervisedProcess::stop(bool detach_reader) {
    auto child = begin_stop(detach_reader);
    // The kill is outside the lock, so the reader can record the end meanwhile.
    if (child) (void)child->kill();
    finish_stop();
    return child;
}

SupervisedSnapshot SupervisedProcess::snapshot() {
    std::lock_guard lock(impl_->mutex);
    // A child seen ended is released here, so running turns false once a snapshot is taken.
    if (impl_->child && impl_->exited) impl_->child.reset();
    SupervisedSnapshot s;
    s.running = impl_->child.has_value();
    if (impl_->child) s.pid = impl_->child->pid();
    s.last_stdout = impl_->last_stdout;
    s.last_stderr = impl_->last_stderr;
    return s;
}

CapturedOutput SupervisedProcess::captured() {
    std::lock_guard lock(impl_->mutex);
    return {impl_->last_stdout, impl_->last_stderr};
}

bool SupervisedProcess::holds_child() {
    std::lock_guard lock(impl_->mutex);
    return impl_->child.has_value();
}

void SupervisedProcess::set_last_stderr(const std::string& text) {
    std::lock_guard lock(impl_->mutex);
    impl_->last_stderr = keep_last_chars(text, kCapturedOutputChars);
}

std::optional<EndedChild> SupervisedProcess::wait_for_end(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    std::uint64_t id = impl_->spawn_id;
    // The predicate guards against spurious wakeups and returns at once when the child already
    // ended.
    bool done = impl_->changed.wait_for(lock, timeout, [&] { return impl_->ended || impl_->spawn_id != id; });
    // Returns none on timeout, or when an adopt or a detaching stop replaced the child while
    // waiting.
    if (!done || impl_->spawn_id != id) return std::nullopt;
    return EndedChild{impl_->exit_code, impl_->stdout_tail, impl_->stderr_tail};
}

bool SupervisedProcess::restart_still_wanted() {
    std::lock_guard lock(impl_->mutex);
    // Equal generations mean no reset and no newer next_restart has happened since this restart
    // began.
    return !impl_->closed && !impl_->stop_requested && impl_->restart_generation == impl_->policy.generation;
}

std::uint32_t SupervisedProcess::consecutive_restarts() {
    std::lock_guard lock(impl_->mutex);
    return impl_->policy.consecutive;
}

void SupervisedProcess::keep_consecutive_at_least(std::uint32_t count) {
    std::lock_guard lock(impl_->mutex);
    // Example: an action reads 3, stops its own child, which resets the count to 0, and then
    // restores it to 3.
    if (impl_->policy.consecutive < count) impl_->policy.consecutive = count;
}

RestartPolicy SupervisedProcess::policy() {
    std::lock_guard lock(impl_->mutex);
    return impl_->policy;
}

void SupervisedProcess::set_tuning(RestartTuning tuning) {
    std::lock_guard lock(impl_->mutex);
    impl_->tuning = std::move(tuning);
}

RestartTuning SupervisedProcess::tuning() {
    std::lock_guard lock(impl_->mutex);
    return impl_->tuning;
}

}  // namespace lanterna
