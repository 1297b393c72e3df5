/*
 * Watches the root of the local workspace named by watched_workspace_id, and its .opencode
 * directory, and turns qualifying file changes into a reload-required event. update tears down the
 * current watcher and root, then builds a new watcher for the current target. Each delivered event
 * goes through handle_watch_event, which filters by event kind, directory and reload_reason, then
 * asks a shared ReloadDebounce for admission. The debounce is held in a shared_ptr copied into
 * each watcher callback, so its window carries across watcher swaps.
 */
#include "workspace/watch.h"

#include <fmt/format.h>

#include "core/events.h"
#include "core/files.h"
#include "core/text.h"
#include "workspace/reload_rules.h"
#include "workspace/state.h"

namespace lanterna {

ReloadDebounce::ReloadDebounce(SteadyClock clock) : clock_(std::move(clock)) {
    // A missing clock falls back to the real steady clock.
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool ReloadDebounce::admit(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // The window runs from the last admitted event; refused events do not extend it.
    if (last_ && now - *last_ < kReloadDebounce) return false;
    last_ = now;
    return true;
}

// At most one event is emitted per call. The first path with a reason decides, and if the debounce
// refuses it, the remaining paths are not tried.
void handle_watch_event(const Result<platform::FileEvent>& event, ReloadDebounce& debounce) {
    if (!event.ok() || !is_reload_event_kind(event->kind)) return;
    for (const auto& path : event->paths) {
        if (is_dir(path)) continue;
        auto text = path.string();
        auto reason = reload_reason(text);
        if (!reason) continue;
        if (!debounce.admit()) return;
        Json payload = Json::object();
        payload["reason"] = *reason;
        payload["path"] = to_valid_utf8(text);
        emit_event(kReloadRequiredEvent, payload);
        return;
    }
}

WorkspaceWatchState::WorkspaceWatchState(SteadyClock clock)
    : debounce_(std::make_shared<ReloadDebounce>(std::move(clock))) {}

WorkspaceWatchState::~WorkspaceWatchState() { stop(); }

void WorkspaceWatchState::stop() {
    // The old watcher is stopped under the lock but destroyed only when old leaves scope, after
    // the lock is released.
    std::unique_ptr<platform::FileWatcher> old;
    {
        std::lock_guard lock(watcher_mutex_);
        old = std::move(watcher_);
        if (old) old->stop();
    }
    std::lock_guard lock(root_mutex_);
    root_.reset();
}

std::optional<std::string> WorkspaceWatchState::watched_root() const {
    std::lock_guard lock(root_mutex_);
    return root_;
}

Status WorkspaceWatchState::update(const WorkspaceState& state) {
    const WorkspaceInfo* target = find_workspace(state, state.watched_workspace_id);
    std::lock_guard lock(watcher_mutex_);
    if (watcher_) {
        watcher_->stop();  // the old delivery has ended before a new watcher exists
        watcher_.reset();
    }
    {
        std::lock_guard root_lock(root_mutex_);
        root_.reset();
    }
    // A missing or remote target ends with no watcher and no root.
    if (!target || target->is_remote()) return ok_status();
    auto root = trim(target->path);
    if (root.empty()) return ok_status();

    auto debounce = debounce_;
    auto watcher = platform::FileWatcher::create(
        [debounce](const Result<platform::FileEvent>& event) { handle_watch_event(event, *debounce); });
    if (!watcher.ok()) return make_error(fmt::format("Failed to watch workspace root: {}", watcher.error()));
    auto watched_root = (*watcher)->watch(root, false);
    if (!watched_root.ok()) return make_error(fmt::format("Failed to watch workspace root: {}", watched_root.error()));
    auto opencode = fs::path(root) / ".opencode";
    // .opencode is watched only if it exists at this moment; a directory created later is not
    // watched until the next update.
    if (path_exists(opencode)) {
        auto watched = (*watcher)->watch(opencode, true);
        if (!watched.ok()) {
            // The root stays watched, as it was set up before the failure.
            watcher_ = std::move(*watcher);
            std::lock_guard root_lock(root_mutex_);
            root_ = root;
            return make_error(fmt::format("Failed to watch .opencode: {}", watched.error()));
        }
    }
    watcher_ = std::move(*watcher);
    std::lock_guard root_lock(root_mutex_);
    root_ = root;
    return ok_status();
}

Status update_workspace_watcher(WorkspaceWatchState& watch, const WorkspaceState& state) { return watch.update(state); }

}  // namespace lanterna
