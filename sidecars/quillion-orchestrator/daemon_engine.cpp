/*
 * Runs and supervises the single engine child. spawn launches it under a supervised process, and a
 * health watch posted to the shared executor moves it to Running once its health call answers. The
 * supervision hooks ask crashed whether to spawn again. All view state sits in Impl behind one
 * mutex, and on_change is called only after that lock is released. A spawn sequence number lets a
 * stale health watch notice a newer spawn or a stop and quit without touching state. stop sets
 * stopping before ending the child's process group, so no hook or watch starts another engine
 * afterwards.
 */
#include "quillion-orchestrator/daemon_engine.h"

#include <fmt/format.h>
#include <csignal>

#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/executor.h"
#include "core/files.h"
#include "core/text.h"
#include "supervision/supervised_process.h"

namespace lanterna::orchestrator_program {

using namespace std::chrono_literals;

const char* phase_name(EnginePhase phase) {
    switch (phase) {
        case EnginePhase::Starting: return "starting";
        case EnginePhase::Running: return "running";
        case EnginePhase::Restarting: return "restarting";
        case EnginePhase::Failed: return "failed";
        case EnginePhase::Stopped: return "stopped";
    }
    // Reached only if phase holds a value outside the five enumerators, since each of them returns
    // above.
    return "unknown";
}

namespace {

// Short polls while the engine comes up: the wait is most of the time to a usable engine.
constexpr auto kHealthPoll = 50ms;

// "exit status 1" or "a signal", then the last lines the engine printed on standard error.
std::string describe_end(const std::optional<EndedChild>& ended) {
    if (!ended) return "an unknown status";
    std::string how = ended->exit_code ? fmt::format("exit status {}", *ended->exit_code) : "a signal";
    std::string tail = trim(ended->stderr_tail);
    // Standard output is used only when standard error held nothing but whitespace.
    if (tail.empty()) tail = trim(ended->stdout_tail);
    // The tail is cut by keep_last_chars with 1000, so a chatty engine cannot swell the error kept
    // in the view.
    if (!tail.empty()) how += ": " + keep_last_chars(tail, 1000);
    return how;
}

// Signal 0 only probes; when the probe cannot be delivered, no process of the group is taken to be
// left.
bool group_gone(int group) { return !platform::signal_process_group(group, 0); }

}  // namespace

bool end_process_group(int group, std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
    // Zero or negative group numbers are never signalled and count as already gone.
    if (group <= 0) return true;
    // If even SIGTERM cannot be delivered, the group is taken as absent and nothing is waited for.
    if (!platform::signal_process_group(group, SIGTERM)) return true;
    auto start = std::chrono::steady_clock::now();
    bool killed = false;
    while (!group_gone(group)) {
        auto waited = std::chrono::steady_clock::now() - start;
        // SIGKILL goes out once, after grace. With grace 2s and limit 5s: TERM at 0, KILL at about
        // 2s, give up at 5s. With limit below grace, the loop returns false before any KILL is
        // sent.
        if (!killed && waited >= grace) {
            platform::signal_process_group(group, SIGKILL);
            killed = true;
        }
        if (waited >= limit) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Shared ownership lets hooks hold weak references and the posted health watch a strong one. Every
// field from mutex down is read and written only under it.
struct DaemonEngine::Impl : std::enable_shared_from_this<DaemonEngine::Impl> {
    EngineSettings settings;
    std::function<void()> on_change;
    SupervisedProcess process;

    std::mutex mutex;
    EnginePhase phase = EnginePhase::Starting;
    std::optional<OrchestratorProcessState> opencode;
    std::optional<std::string> version;
    std::optional<std::string> error;
    std::optional<platform::ProcessIdentity> identity;
    std::optional<ChildProcess> child;
    std::uint64_t spawned_at = 0;
    // Raised on each successful spawn and again when the health watch gives up. A watch compares
    // its own copy with it to learn it is stale.
    std::uint64_t spawn_seq = 0;
    std::uint32_t restarts = 0;
    // Exits in a row before the engine reached Running; set back to 0 when a health call answers.
    int unhealthy_exits = 0;
    // Set by stop and never cleared. Each path that would spawn, restart or change the phase
    // checks it first.
    bool stopping = false;

    // Takes no lock: settings is written only in the constructor, before any hook or watch can
    // run.
    sidecar::EngineEndpoint endpoint() const {
        return {fmt::format("http://{}:{}", settings.launch.host, settings.launch.port), settings.launch.username,
                settings.launch.password};
    }
    void notify() {
        if (on_change) on_change();
    }
    // The caller must hold mutex. Clearing opencode keeps a failed engine from being reported as
    // serving.
    void fail_locked(std::string why) {
        phase = EnginePhase::Failed;
        error = std::move(why);
        opencode.reset();
    }
    void wire();
    void spawn();
    void watch_health(std::uint64_t seq);
    bool crashed();
};

// Must run after Impl is owned by a shared_ptr, or weak_from_this is empty. The hooks hold weak
// references so the process Impl owns never keeps Impl alive. A hook that fires after Impl is gone
// confirms no crash and restarts nothing.
void DaemonEngine::Impl::wire() {
    std::weak_ptr<Impl> weak = weak_from_this();
    SupervisionHooks hooks;
    hooks.confirm_crash = [weak] {
        auto self = weak.lock();
        return self && self->crashed();
    };
    hooks.restart_action = [weak]() -> std::optional<RestartAction> {
        return RestartAction([weak] {
            if (auto self = weak.lock()) self->spawn();
        });
    };
    process.set_hooks(std::move(hooks));
    process.set_tuning(settings.tuning);
}

void DaemonEngine::Impl::spawn() {
    std::uint64_t seq = 0;
    {
        std::lock_guard lock(mutex);
        // Nothing is spawned after stop, including a spawn from a restart action racing with it.
        if (stopping) return;
        const auto& launch = settings.launch;
        // A missing working folder fails at once without a spawn attempt. seq stays 0, so no
        // health watch is posted.
        if (!is_dir(launch.workdir)) {
            fail_locked(fmt::format("Failed to start opencode: the working folder {} does not exist", launch.workdir));
        } else {
            auto spawned = spawn_process(engine_serve_options(launch));
            if (!spawned.ok()) {
                fail_locked(fmt::format("Failed to start opencode ({}): {}", launch.program, spawned.error()));
            } else {
                // seq 0 means no child was started; the first spawn gets 1.
                seq = ++spawn_seq;
                child = spawned->child;
                identity = platform::process_identity(spawned->child.pid());
                // Until the engine answers (then it is read again) the child may not have run its program yet
                // and still shows our command line: record its pid and start time only.
                if (identity) identity->command_line.clear();
                spawned_at = now_ms();
                opencode.reset();
                // The supervised process takes the child over. child keeps the pid and exit state
                // that the health watch checks.
                process.adopt(std::move(spawned).value());
            }
        }
    }
    // Runs after the lock is released, so on_change may call view without deadlocking.
    notify();
    if (seq == 0) return;
    auto self = shared_from_this();
    // The watch holds a strong reference, which keeps Impl alive until the watch returns.
    Executor::shared().post([self, seq] { self->watch_health(seq); });
}

void DaemonEngine::Impl::watch_health(std::uint64_t seq) {
    auto engine = endpoint();
    auto deadline = std::chrono::steady_clock::now() + settings.health_timeout;
    std::string last_error = "no answer yet";
    while (true) {
        {
            std::lock_guard lock(mutex);
            if (seq != spawn_seq || stopping || (child && child->exited())) return;  // the crash hook decides
        }
        // The health call runs without the lock, so view and stop are not held up by a slow
        // engine.
        auto health = sidecar::engine_health(engine);
        if (health.ok()) {
            {
                std::lock_guard lock(mutex);
                // Checked again because a stop or a new spawn may have happened while the call was
                // in flight.
                if (seq != spawn_seq || stopping) return;
                phase = EnginePhase::Running;
                unhealthy_exits = 0;
                // version changes only when the answer has a string there; otherwise the previous
                // value stays.
                if (health->contains("version") && (*health)["version"].is_string())
                    version = (*health)["version"].get<std::string>();
                int pid = child ? child->pid() : 0;
                // Read again now: a launcher that execs into the engine has its final command line by now.
                identity = platform::process_identity(pid);
                opencode = OrchestratorProcessState{static_cast<std::uint32_t>(pid), settings.launch.port,
                                                    engine.base_url, spawned_at};
            }
            notify();
            return;
        }
        last_error = health.error();
        // The deadline is checked only after a failed call, so at least one call is always made.
        // With 150s and 50ms polls it gives up after about 150s plus the last call's time.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kHealthPoll);
    }
    std::optional<ChildProcess> silent;
    {
        std::lock_guard lock(mutex);
        if (seq != spawn_seq || stopping) return;
        // A live but silent engine is failed and its child stopped. Raising spawn_seq marks this
        // spawn as over for anything still comparing against it.
        fail_locked(fmt::format("the engine did not answer its health within {}s: {}",
                                std::chrono::duration_cast<std::chrono::seconds>(settings.health_timeout).count(),
                                last_error));
        identity.reset();
        ++spawn_seq;
        silent = process.stop(true);
    }
    notify();
}

// The crash hook: whether the supervision block should restart the engine.
bool DaemonEngine::Impl::crashed() {
    // Collects the end status without waiting, before the lock is taken.
    auto ended = process.wait_for_end(0ms);
    bool restart = false;
    {
        std::lock_guard lock(mutex);
        if (stopping) return false;
        // Only exits before Running count. With max_unhealthy_exits 3, three spawns that end
        // before their health answers fail the engine; a crash after Running finds the count at 0.
        bool was_running = phase == EnginePhase::Running;
        opencode.reset();
        identity.reset();
        if (!was_running) ++unhealthy_exits;
        // The policy's prediction decides whether another restart is allowed now; its consecutive
        // count is reported with one added for this crash.
        auto prediction = process.policy();
        if (unhealthy_exits >= settings.max_unhealthy_exits) {
            fail_locked(fmt::format("opencode exited {} times in a row before it answered its health; last with {}",
                                    unhealthy_exits, describe_end(ended)));
        } else if (!prediction.next_restart(RestartPolicy::Clock::now())) {
            fail_locked(fmt::format("opencode crashed {} times in a row and is not restarted again; last with {}",
                                    prediction.consecutive + 1, describe_end(ended)));
        } else {
            // Only this branch returns true, which lets supervision run the restart action and so
            // call spawn.
            phase = EnginePhase::Restarting;
            ++restarts;
            restart = true;
        }
    }
    notify();
    return restart;
}

// wire is called only after make_shared, so weak_from_this has an owner.
DaemonEngine::DaemonEngine(EngineSettings settings, std::function<void()> on_change) : impl_(std::make_shared<Impl>()) {
    impl_->settings = std::move(settings);
    impl_->on_change = std::move(on_change);
    impl_->wire();
}

// Uses the same path as an explicit stop; a second stop returns at once because stopping is
// already set.
DaemonEngine::~DaemonEngine() { stop(); }

void DaemonEngine::start() { impl_->spawn(); }

// A snapshot taken under the lock; the copies stay valid whatever changes later.
EngineView DaemonEngine::view() {
    std::lock_guard lock(impl_->mutex);
    EngineView v;
    v.phase = impl_->phase;
    v.opencode = impl_->opencode;
    v.version = impl_->version;
    v.error = impl_->error;
    v.identity = impl_->identity;
    v.restarts = impl_->restarts;
    return v;
}

sidecar::EngineEndpoint DaemonEngine::endpoint() const { return impl_->endpoint(); }

void DaemonEngine::stop(std::chrono::milliseconds limit) {
    std::optional<ChildProcess> child;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;
        impl_->stopping = true;
        impl_->phase = EnginePhase::Stopped;
        impl_->opencode.reset();
        impl_->identity.reset();
        // stopping is set under the same lock as begin_stop, so a crash hook or restart action
        // running afterwards sees it and does nothing.
        child = impl_->process.begin_stop(true);
    }
    if (child && child->valid()) {
        // The child's pid serves as its group id, since the engine is spawned as a group of its
        // own.
        int group = child->pid();
        (void)child->kill();
        auto start = std::chrono::steady_clock::now();
        // Polls every 20ms up to limit, then sends SIGKILL to whatever of the group remains
        // without waiting further.
        while (!group_gone(group) && std::chrono::steady_clock::now() - start < limit)
            std::this_thread::sleep_for(20ms);
        if (!group_gone(group)) platform::signal_process_group(group, SIGKILL);
    }
    // finish_stop runs outside the lock, once the group has been ended.
    impl_->process.finish_stop();
}

}  // namespace lanterna::orchestrator_program
