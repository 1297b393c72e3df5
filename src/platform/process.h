#pragma once
// Child processes: started from an argument vector (never through a shell), each in a process group of its own,
// with both output streams read continuously and delivered as a stream of events, so a child never blocks on a
// full pipe and a stop can end the child together with everything it started.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lanterna {

// One change to the inherited environment: set `name` to `value`, or remove it when `value` is none.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

struct SpawnOptions {
    // A path (anything holding '/'), or a bare name looked up on the child's PATH (the overlay's, else ours).
    std::string program;
    // Arguments after the program name.
    std::vector<std::string> args;
    // Applied in order on top of the inherited environment; a later change of the same name wins.
    std::vector<EnvChange> env;
    // Working directory; none inherits ours.
    std::optional<std::filesystem::path> cwd;
};

enum class ProcessEventKind {
    Stdout,      // `data` holds a chunk of standard output
    Stderr,      // `data` holds a chunk of standard error
    Error,       // reading the child failed; `data` holds the message. Final: nothing follows.
    Terminated,  // the child ended; `exit_code` or `signal` says how. Final: nothing follows.
};

struct ProcessEvent {
    ProcessEventKind kind = ProcessEventKind::Stdout;
    // Output bytes (chunks never split a UTF-8 sequence of valid text) or the error text.
    std::string data;
    std::optional<int> exit_code;  // Terminated by exit
    std::optional<int> signal;     // Terminated by a signal
};

// How long a stopped child gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kKillGrace{500};

struct ProcessShared;

// Handle of a running child. Copies share the same child. Dropping every handle neither kills nor waits:
// the reader keeps going and reaps the child when it ends.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(std::shared_ptr<ProcessShared> shared) : shared_(std::move(shared)) {}

    int pid() const;
    // Known to have ended (its termination was seen by the reader).
    bool exited() const;

    // Ends the child's whole process group: SIGTERM now, SIGKILL to whatever is left after `grace`.
    // Returns at once; the group is never waited for here. Fails only when the group is already gone.
    Status kill(std::chrono::milliseconds grace = kKillGrace) const;

    bool valid() const { return shared_ != nullptr; }

private:
    std::shared_ptr<ProcessShared> shared_;
};

// The child's events in order. One consumer at a time; copies share the same queue.
class ProcessEvents {
public:
    ProcessEvents() = default;
    explicit ProcessEvents(std::shared_ptr<ProcessShared> shared) : shared_(std::move(shared)) {}

    // Waits for the next event; none once the final event has been taken.
    std::optional<ProcessEvent> next() const;
    // Like `next`, but gives up after `timeout` (none then, with `ended()` still false).
    std::optional<ProcessEvent> next_for(std::chrono::milliseconds timeout) const;
    // The final event has been taken.
    bool ended() const;

private:
    std::shared_ptr<ProcessShared> shared_;
};

struct SpawnedProcess {
    ChildProcess child;
    ProcessEvents events;
};

// Held while a child's environment is copied from ours; take it to change our environment while other threads
// may be starting children (setenv may move the table a spawn is reading).
std::mutex& environment_mutex();

// Starts the child with standard input from /dev/null and both outputs piped. The error is the OS's own text
// (e.g. "No such file or directory").
Result<SpawnedProcess> spawn_process(const SpawnOptions& options);

struct RunOutput {
    std::optional<int> exit_code;  // none when ended by a signal (or killed on time-out)
    std::optional<int> signal;
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool timed_out = false;
    bool success() const { return exit_code && *exit_code == 0; }
};

// Told each chunk of output as it arrives (a Stdout or Stderr kind, and the bytes).
using OutputSink = std::function<void(ProcessEventKind, const std::string&)>;

// Runs a short program to completion and collects everything it printed. With a time-out the child's group is
// killed when it runs longer (then `timed_out` is set). Fails only when the program cannot be started.
Result<RunOutput> run_process(const SpawnOptions& options,
                              std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                              const OutputSink& sink = {});

// At exit: waits up to `grace` for every child whose stop is under way, then kills what is left of their groups
// at once (the delayed SIGKILL of a stop would not run once the process is gone).
void finish_pending_stops(std::chrono::milliseconds grace = kKillGrace);

// Every manager keeps the last 8000 characters (Unicode scalar values) of each captured output stream.
inline constexpr std::size_t kCapturedOutputChars = 8000;

// Appends a chunk (decoded lossily as UTF-8) to a captured stream and keeps its last 8000 characters.
void append_captured(std::optional<std::string>& captured, std::string_view chunk);

// A readable description of how a child ended: "exit status 3", "signal 9 (Killed)".
std::string describe_termination(const ProcessEvent& terminated);

}  // namespace lanterna
