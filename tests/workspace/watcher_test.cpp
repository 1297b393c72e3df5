/*
 * Tests reload detection. reload_reason maps a changed path to a reason, is_reload_event_kind
 * filters event kinds, and ReloadDebounce admits at most one event per 750 ms window.
 * WorkspaceWatchState runs a watcher thread on the active workspace and emits kReloadRequiredEvent
 * with the reason and path. EventLog collects those events under a mutex and lets the test thread
 * wait for them. ManualClock gives the watcher a steady time the test moves by hand, so the tests
 * pass debounce windows by advancing it. Real sleeps only give the file watcher time to deliver
 * events or to watch new folders.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "core/events.h"
#include "workspace/local_commands.h"
#include "workspace/reload_rules.h"
#include "workspace/watch.h"
#include "workspace_fixture.h"

using namespace lanterna;
using namespace lanterna::testing;
using namespace std::chrono_literals;

TEST(ReloadRules, ClassifyPaths) {
    struct Case {
        const char* path;
        std::optional<std::string> reason;
    } cases[] = {
        {"/w/.opencode/skills/a/SKILL.md", "skills"},
        {"/w/.opencode/skills", "skills"},
        {"/w/.OpenCode/Skills/x.md", "skills"},
        {"C:\\w\\.opencode\\skills\\x.md", "skills"},
        {"/w/.opencode/agents/a.md", "agents"},
        {"/w/.opencode/agent/a.md", "agents"},
        {"/w/.opencode/commands/c.md", "commands"},
        {"/w/.opencode/command/c.md", "commands"},
        {"/w/.opencode/plugins/p.ts", "plugins"},
        {"/w/opencode.json", "config"},
        {"/w/opencode.jsonc", "config"},
        {"/w/.opencode/opencode.json", "config"},
        {"/w/AGENTS.md", "agents"},
        {"/w/Agents.MD", "agents"},
        {"/w/.opencode/AGENTS.md", std::nullopt},
        {"/w/.opencode/quillion.json", std::nullopt},
        {"/w/.opencode/skills/quillion.json", std::nullopt},
        {"/w/.opencode/agents/.DS_Store", std::nullopt},
        {"/w/.opencode/skills/cache.db-wal", std::nullopt},
        {"/w/.opencode/skills/Desktop.ini", std::nullopt},
        {"/w/README.md", std::nullopt},
        {"/w/.opencode/other/x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(reload_reason(c.path), c.reason) << c.path;
}

TEST(ReloadRules, EventKinds) {
    using K = platform::FileEventKind;
    for (auto k : {K::Create, K::Remove, K::ModifyData, K::ModifyAny, K::ModifyName})
        EXPECT_TRUE(is_reload_event_kind(k));
    // Metadata, access and other event kinds never trigger a reload.
    for (auto k : {K::ModifyMetadata, K::Access, K::Other}) EXPECT_FALSE(is_reload_event_kind(k));
}

TEST(ReloadDebounceTest, DiscardsWithinWindowAndAdmitsAfter) {
    ReloadDebounce d;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(d.admit(t0));
    // The window is 750 ms from the last admitted event: 749 ms is rejected and 750 ms is
    // admitted.
    EXPECT_FALSE(d.admit(t0 + 749ms));
    EXPECT_FALSE(d.admit(t0 + 500ms));  // a dropped event does not move the window
    EXPECT_TRUE(d.admit(t0 + 750ms));
}

namespace {

// Collects reload events emitted on the watcher thread.
class EventLog {
public:
    EventLog() {
        // The callback runs on the watcher thread, so it filters other event names and appends
        // under the lock before waking waiters. The token is kept for the destructor to
        // unsubscribe.
        token_ = subscribe_events([this](const std::string& name, const Json& payload) {
            if (name != kReloadRequiredEvent) return;
            std::lock_guard lock(mutex_);
            events_.push_back(payload);
            cv_.notify_all();
        });
    }
    ~EventLog() { unsubscribe_events(token_); }

    // Waits until `count` events arrived or the time ran out; returns what arrived.
    std::vector<Json> wait_for(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // The predicate guards against spurious wakeups. On timeout the events seen so far are
        // returned, and callers assert on the count.
        cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
        return events_;
    }
    // Sleeps without waking early and then takes a snapshot, to show that nothing more arrived in
    // the quiet period.
    std::vector<Json> settle(std::chrono::milliseconds quiet) {
        std::this_thread::sleep_for(quiet);
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    int token_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Json> events_;
};

Json payload(const std::string& reason, const fs::path& path) {
    return Json{{"reason", reason}, {"path", path.string()}};
}

// Steady time moved by hand: the debounce window passes without waiting for it.
class ManualClock {
public:
    SteadyClock fn() {
        // Reads the atomic nanosecond count because the watcher thread calls this while the test
        // thread advances it.
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_.load())); };
    }
    void advance(std::chrono::milliseconds by) { now_ += std::chrono::nanoseconds(by).count(); }

private:
    std::atomic<std::int64_t> now_{std::chrono::nanoseconds(1h).count()};
};

class Watcher : public WorkspaceTest {
protected:
    ManualClock clock;
    // Members are built in declaration order, so clock exists before watch takes its function.
    WorkspaceWatchState watch{clock.fn()};
    EventLog log;
    std::string folder;

    void activate(bool with_opencode = true) {
        folder = make_folder("ws");
        if (with_opencode) fs::create_directories(fs::path(folder) / ".opencode" / "skills");
        auto created = workspace_create({folder, "W", "minimal"});
        ASSERT_TRUE(created.ok()) << created.error();
        // Without .opencode, the folder is removed after creation so the watch starts on a
        // workspace that lacks it.
        if (!with_opencode) fs::remove_all(fs::path(folder) / ".opencode");
        auto active = workspace_set_runtime_active(created->selected_id, watch);
        ASSERT_TRUE(active.ok()) << active.error();
        // Creation's own writes may still be on their way; let them arrive, then move past their window.
        std::this_thread::sleep_for(150ms);
        // 800 ms is more than the 750 ms window, so the next real change is admitted.
        clock.advance(800ms);
        log.clear();
    }
    fs::path at(const std::string& rel) const { return fs::path(folder) / rel; }
};

}  // namespace

TEST_F(Watcher, WriteGivesOneEventThenDebounceDiscards) {
    activate();
    auto skill = at(".opencode/skills/demo/SKILL.md");
    fs::create_directories(skill.parent_path());
    std::this_thread::sleep_for(100ms);  // the new folder's watch is in place
    log.clear();
    clock.advance(800ms);
    write_text(skill, "# demo");
    auto events = log.wait_for(1, 2s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], payload("skills", skill));
    // 749 ms after the admitted event is still inside the window; one more millisecond reaches the
    // 750 ms boundary.
    clock.advance(749ms);
    write_text(skill, "# again");  // within the window: discarded
    EXPECT_EQ(log.settle(300ms).size(), 1u);
    clock.advance(1ms);
    write_text(skill, "# third");  // the window has passed
    EXPECT_EQ(log.wait_for(2, 2s).size(), 2u);
}

TEST_F(Watcher, BurstGivesOneEvent) {
    activate();
    // The clock does not move during the burst, so all 40 writes fall in one window and only the
    // first is admitted.
    for (int i = 0; i < 40; ++i)
        write_text(at(".opencode/skills/s" + std::to_string(i % 4) + ".md"), std::to_string(i));
    auto events = log.settle(600ms);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(Watcher, IgnoredFilesAndUnwatchedSubfolders) {
    activate();
    fs::create_directories(at("src"));
    fs::create_directories(at(".opencode/agents"));
    std::this_thread::sleep_for(100ms);
    write_text(at(".opencode/quillion.json"), "{}");
    write_text(at(".opencode/agents/.DS_Store"), "x");
    write_text(at("src/opencode.json"), "{}");  // sub-folders of the root are not watched
    write_text(at("notes.txt"), "x");
    // These ignored writes admit nothing and so do not start a window, which lets AGENTS.md
    // through without advancing the clock.
    EXPECT_TRUE(log.settle(400ms).empty());
    write_text(at("AGENTS.md"), "be nice");
    auto events = log.wait_for(1, 2s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], payload("agents", at("AGENTS.md")));
}

TEST_F(Watcher, NewSubfolderInOpencodeIsWatched) {
    activate();
    // The nested folders are created after activation, yet they are watched once they appear under
    // .opencode.
    fs::create_directories(at(".opencode/commands/deep/er"));
    std::this_thread::sleep_for(200ms);
    log.clear();
    clock.advance(800ms);
    write_text(at(".opencode/commands/deep/er/run.md"), "x");
    auto events = log.wait_for(1, 2s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], payload("commands", at(".opencode/commands/deep/er/run.md")));
}

TEST_F(Watcher, RootConfigEditWithoutOpencodeFolder) {
    activate(false);
    EXPECT_EQ(watch.watched_root(), folder);
    // Without .opencode at activation only the root is watched, and a .opencode created later is
    // not picked up.
    fs::create_directories(at(".opencode/skills"));  // created after activation: not watched
    std::this_thread::sleep_for(100ms);
    write_text(at(".opencode/skills/x.md"), "x");
    EXPECT_TRUE(log.settle(400ms).empty());
    write_text(at("opencode.jsonc"), "{}");
    auto events = log.wait_for(1, 2s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], payload("config", at("opencode.jsonc")));
}

TEST_F(Watcher, StopJoinsAndNothingArrivesAfterwards) {
    activate();
    auto started = std::chrono::steady_clock::now();
    // stop must join the watcher thread promptly and clear watched_root.
    watch.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(watch.watched_root());
    write_text(at("opencode.jsonc"), "{}");
    EXPECT_TRUE(log.settle(300ms).empty());
    watch.stop();  // twice is fine
}

TEST_F(Watcher, RepointingMovesToTheNewWorkspace) {
    activate();
    auto other = make_folder("other");
    auto created = workspace_create({other, "O", "minimal"});
    // Activating another workspace moves the single watch there, so writes in the old folder
    // produce nothing.
    ASSERT_TRUE(workspace_set_runtime_active(created->selected_id, watch).ok());
    EXPECT_EQ(watch.watched_root(), other);
    write_text(at("opencode.jsonc"), "{\"a\": 1}");  // the old workspace
    EXPECT_TRUE(log.settle(300ms).empty());
    write_text(fs::path(other) / "opencode.jsonc", "{\"b\": 1}");
    auto events = log.wait_for(1, 2s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["reason"], "config");
}
