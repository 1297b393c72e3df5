#pragma once
// One supervised child: its handle, the last 8000 characters of each output stream, whether it ended, and the
// restart policy that turns a crash into a restart after a delay. Every child the app or a helper program runs
// is held through one of these; the owner says what a restart runs, what an exit leaves in the captured output
// and whether a crash needs a restart at all.
//
// The block has its own mutex. An owner may call it while holding its own mutex; the block calls the owner's
// hooks and restart actions without holding its mutex, so they may take the owner's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process.h"
#include "supervision/restart_policy.h"

namespace lanterna {

// What runs when a scheduled restart comes due (and is still wanted).
using RestartAction = std::function<void()>;

struct SupervisionHooks {
    // The text that replaces the captured standard error when the child ends with an exit code ("X exited
    // (code 1)."); unset keeps the output as it was. Called under the block's mutex: it must not lock.
    std::function<std::string(int exit_code)> exit_message;
    // Asked after a crash, before a restart is counted: false means the child's work goes on elsewhere (another
    // instance answers), so the policy is reset and nothing restarts. Unset counts every crash.
    std::function<bool()> confirm_crash;
    // Asked once a restart is due: what to run after the delay, or none to let the crash stand.
    std::function<std::optional<RestartAction>()> restart_action;
};

struct CapturedOutput {
    std::optional<std::string> last_stdout;
    std::optional<std::string> last_stderr;
};

struct SupervisedSnapshot {
    bool running = false;  // a child is held and not known to have ended
    std::optional<std::int64_t> pid;
    std::optional<std::string> last_stdout;
    std::optional<std::string> last_stderr;
};

// The snapshot's four fields into a manager's information record, which names them alike.
template <typename Info>
Info& with_process_state(Info& info, SupervisedSnapshot&& snapshot) {
    info.running = snapshot.running;
    info.pid = snapshot.pid;
    info.last_stdout = std::move(snapshot.last_stdout);
    info.last_stderr = std::move(snapshot.last_stderr);
    return info;
}

// How the current child ended, with a longer tail of its output than the captured 8000 characters (so the
// output can be trimmed before it is cut).
struct EndedChild {
    std::optional<int> exit_code;  // none when it ended by a signal or reading it failed
    std::string stdout_tail;
    std::string stderr_tail;
};

class SupervisedProcess {
public:
    explicit SupervisedProcess(SupervisionHooks hooks = {});
    // Leaves the child running: stopping is the owner's decision. Pending restarts are dropped and no hook is
    // called any more.
    ~SupervisedProcess();
    SupervisedProcess(const SupervisedProcess&) = delete;
    SupervisedProcess& operator=(const SupervisedProcess&) = delete;

    // Hooks usually hold a weak reference to their owner, which exists only once the owner is built.
    void set_hooks(SupervisionHooks hooks);

    // A new child: held; output replaced by what it printed before (the startup watch), flags cleared, the
    // policy's pending cleared and its spawn time set; its reader starts on the shared executor. Events of an
    // earlier child no longer touch anything.
    void adopt(SpawnedProcess&& spawned, std::string_view stdout_so_far = {}, std::string_view stderr_so_far = {});
    // The same bookkeeping for a child another program runs on our behalf: no handle, no reader.
    void adopt_elsewhere();

    // First half of a stop: stop requested, policy reset (a pending restart is cancelled); the handle is taken
    // out and returned. With `detach_reader` the current child's later events are ignored; without, its end
    // still clears the stop request.
    std::optional<ChildProcess> begin_stop(bool detach_reader);
    // Second half: marked exited, captured output cleared.
    void finish_stop();
    // Both halves with the child killed in between (a kill error is ignored); the released handle is returned.
    std::optional<ChildProcess> stop(bool detach_reader = false);

    // A child found ended is released first.
    SupervisedSnapshot snapshot();
    // The captured output alone; the handle is left as it is.
    CapturedOutput captured();
    bool holds_child();

    // Replaces the captured standard error (cut to its last 8000 characters).
    void set_last_stderr(const std::string& text);

    // Waits up to `timeout` for the current child to end.
    std::optional<EndedChild> wait_for_end(std::chrono::milliseconds timeout);

    // For a restart action that takes its owner's lock: whether no stop or newer schedule has come since this
    // restart began (checked under that lock, it closes the gap between the block's check and the owner's).
    bool restart_still_wanted();

    // Restarts in a row so far; a restart that stops its own child first (and so resets the count) restores it.
    std::uint32_t consecutive_restarts();
    void keep_consecutive_at_least(std::uint32_t count);
    RestartPolicy policy();

    void set_tuning(RestartTuning tuning);
    RestartTuning tuning();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace lanterna
