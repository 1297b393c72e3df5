#pragma once
// Follows the watched local workspace and emits "lanterna://reload-required" when an engine file changes.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/watcher.h"

namespace lanterna {

struct WorkspaceState;

inline constexpr const char* kReloadRequiredEvent = "lanterna://reload-required";
inline constexpr std::chrono::milliseconds kReloadDebounce{750};

// The time of the last reload event; shared with the watcher thread and kept across re-pointing.
// The debounce discards, it does not postpone.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class ReloadDebounce {
public:
    // Tests pass a clock they move by hand, so the window needs no waiting.
    explicit ReloadDebounce(SteadyClock clock = {});

    // True (and the time recorded) when no event was emitted yet or the window has passed.
    bool admit(std::chrono::steady_clock::time_point now);
    bool admit() { return admit(clock_()); }

private:
    SteadyClock clock_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// Handles one platform event: picks the first relevant path, applies the debounce, emits.
void handle_watch_event(const Result<platform::FileEvent>& event, ReloadDebounce& debounce);

class WorkspaceWatchState {
public:
    explicit WorkspaceWatchState(SteadyClock clock = {});
    ~WorkspaceWatchState();

    // Re-points the watcher at the state's watched workspace when it is local; nothing otherwise.
    // "Failed to watch workspace root: {}", "Failed to watch .opencode: {}".
    Status update(const WorkspaceState& state);
    // Stops and drops the watcher; its thread has ended when this returns.
    void stop();
    std::optional<std::string> watched_root() const;

private:
    std::mutex watcher_mutex_;
    std::unique_ptr<platform::FileWatcher> watcher_;
    mutable std::mutex root_mutex_;
    std::optional<std::string> root_;
    std::shared_ptr<ReloadDebounce> debounce_;
};

// The name the workspace commands use.
Status update_workspace_watcher(WorkspaceWatchState& watch, const WorkspaceState& state);

}  // namespace lanterna
