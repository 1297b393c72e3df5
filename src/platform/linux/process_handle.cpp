// The child handle, its event stream, and the run-to-completion helper on top of them.
#include <csignal>
#include <cstring>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/executor.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/linux/process_shared.h"

namespace lanterna {

// Returns -1 when the handle has no shared state.
int ChildProcess::pid() const { return shared_ ? shared_->pid : -1; }

// Reports reaped, not merely ended: true only after the reader thread has waited the child away,
// and true for a handle without state.
bool ChildProcess::exited() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return shared_->reaped;
}

namespace {

// Children whose stop is under way, for finish_pending_stops.
std::mutex g_stopping_mutex;
// Weak pointers, so a remembered child does not keep its state alive. An entry expires once every
// handle and the reader thread have let go.
std::vector<std::weak_ptr<ProcessShared>> g_stopping;

void remember_stopping(const std::shared_ptr<ProcessShared>& shared) {
    std::lock_guard lock(g_stopping_mutex);
    // Expired entries are pruned on each insertion, so the list does not grow with every stop.
    std::erase_if(g_stopping, [](const auto& weak) { return weak.expired(); });
    g_stopping.push_back(shared);
}

}  // namespace

// All children share one deadline, so the whole wait lasts about grace, not grace per child. With
// a 2 s grace and three pending stops, each wait ends at the same instant, and any child still
// unreaped then gets SIGKILL sent to its group.
void finish_pending_stops(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<ProcessShared>> pending;
    {
        std::lock_guard lock(g_stopping_mutex);
        for (auto& weak : g_stopping)
            if (auto shared = weak.lock()) pending.push_back(shared);
        // Clearing the list means each pending stop is handled by one call only.
        g_stopping.clear();
    }
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (auto& shared : pending) {
        std::unique_lock lock(shared->mutex);
        shared->changed.wait_until(lock, deadline, [&] { return shared->reaped; });
        if (!shared->reaped && shared->pid > 1) ::kill(-shared->pid, SIGKILL);
    }
}

// Sends SIGTERM to the child's group while holding the mutex, because the reader reaps under that
// mutex and a reaped pid may already be reused. kill_requested tells the reader to SIGKILL the
// group before reaping.
Status ChildProcess::kill(std::chrono::milliseconds grace) const {
    if (!shared_) return make_error("no process");
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->reaped) return make_error("process has already exited");
        // A pid of 0 or 1 would make the group signal reach our own group or every process.
        if (shared_->pid <= 1) return make_error("no process");
        shared_->kill_requested = true;
        if (::kill(-shared_->pid, SIGTERM) != 0) return make_error(errno_text(errno));
    }
    remember_stopping(shared_);
    auto shared = shared_;
    // If the child is still unreaped when grace runs out, the timer escalates to SIGKILL. The
    // captured shared_ptr keeps the state alive until then.
    Executor::shared().post_after(grace, [shared] {
        std::lock_guard lock(shared->mutex);
        if (!shared->reaped && shared->pid > 1) ::kill(-shared->pid, SIGKILL);
    });
    return ok_status();
}

namespace {

bool is_final(const ProcessEvent& e) {
    return e.kind == ProcessEventKind::Error || e.kind == ProcessEventKind::Terminated;
}

// The caller holds the mutex and has seen a non-empty queue. Taking Error or Terminated closes the
// stream for next, next_for and ended.
std::optional<ProcessEvent> take_locked(ProcessShared& s) {
    ProcessEvent e = std::move(s.queue.front());
    s.queue.pop_front();
    if (is_final(e)) s.final_taken = true;
    return e;
}

}  // namespace

std::optional<ProcessEvent> ProcessEvents::next() const {
    if (!shared_) return std::nullopt;
    std::unique_lock lock(shared_->mutex);
    if (shared_->final_taken) return std::nullopt;
    // Blocks without limit until the reader pushes something; after the final event it returns
    // none at once.
    shared_->changed.wait(lock, [&] { return !shared_->queue.empty(); });
    return take_locked(*shared_);
}

std::optional<ProcessEvent> ProcessEvents::next_for(std::chrono::milliseconds timeout) const {
    if (!shared_) return std::nullopt;
    std::unique_lock lock(shared_->mutex);
    if (shared_->final_taken) return std::nullopt;
    if (!shared_->changed.wait_for(lock, timeout, [&] { return !shared_->queue.empty(); })) return std::nullopt;
    return take_locked(*shared_);
}

bool ProcessEvents::ended() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return shared_->final_taken;
}

// With a timeout, each event is awaited for the remaining time. When that time runs out with the
// stream still open, it records timed_out, asks the child to stop, then reads without a deadline
// until the end. Example: with a 500 ms timeout and a child needing 2 s, next_for returns none at
// 500 ms and kill sends SIGTERM. The loop then collects the Terminated event carrying the signal.
Result<RunOutput> run_process(const SpawnOptions& options, std::optional<std::chrono::milliseconds> timeout,
                              const OutputSink& sink) {
    TRY(auto spawned, spawn_process(options));
    RunOutput out;
    // Without a timeout the deadline is never read.
    auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    bool killed = false;
    while (true) {
        std::optional<ProcessEvent> event;
        if (timeout && !killed) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Clamped at zero, so a passed deadline still gives one non-waiting check.
            event = spawned.events.next_for(std::max(left, std::chrono::milliseconds(0)));
            if (!event && !spawned.events.ended()) {
                out.timed_out = true;
                killed = true;
                (void)spawned.child.kill();
                continue;
            }
        } else {
            event = spawned.events.next();
        }
        if (!event) break;
        switch (event->kind) {
            case ProcessEventKind::Stdout:
                out.stdout_bytes += event->data;
                if (sink) sink(event->kind, event->data);
                break;
            case ProcessEventKind::Stderr:
                out.stderr_bytes += event->data;
                if (sink) sink(event->kind, event->data);
                break;
            // An Error event ends the stream with no Terminated event, so exit_code and signal
            // stay unset.
            case ProcessEventKind::Error: out.stderr_bytes += event->data; return out;
            case ProcessEventKind::Terminated:
                out.exit_code = event->exit_code;
                out.signal = event->signal;
                return out;
        }
    }
    return out;
}

// Keeps only the last kCapturedOutputChars characters of the accumulated output, after repairing
// its UTF-8.
void append_captured(std::optional<std::string>& captured, std::string_view chunk) {
    std::string text = captured.value_or("");
    text += to_valid_utf8(chunk);
    captured = keep_last_chars(text, kCapturedOutputChars);
}

// An exit code wins over a signal. For example, exit code 3 gives "exit status 3", and signal 9
// gives "signal 9" followed by strsignal's text in parentheses.
std::string describe_termination(const ProcessEvent& terminated) {
    if (terminated.exit_code) return "exit status " + std::to_string(*terminated.exit_code);
    if (terminated.signal)
        return "signal " + std::to_string(*terminated.signal) + " (" + ::strsignal(*terminated.signal) + ")";
    return "unknown termination";
}

}  // namespace lanterna
