#pragma once
// Inside the engine manager: the state behind the engine mutex, and the reader's own record of one child.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "engine/engine_manager.h"

namespace lanterna {

// The tail of one output stream: enough for the early-exit message, plus what the manager's captured output
// has not taken yet. Bounded, however long the engine runs.
struct OutputTail {
    std::string kept;
    std::string unsynced;
    void add(std::string_view chunk);
};

// The reader's record of one child, locked apart from the engine mutex so it stays current while a start
// holds that mutex through its early-exit check.
struct EngineProcessRecord {
    std::mutex mutex;
    std::condition_variable changed;
    OutputTail out;
    OutputTail err;
    bool ended = false;
    std::optional<int> exit_code;
};

struct EngineManager::Impl : std::enable_shared_from_this<EngineManager::Impl> {
    // Timed, so the reader can skip a busy lock and keep its record current instead of stalling.
    std::timed_mutex mutex;

    std::vector<std::string> workspace_paths;
    std::optional<std::string> project_dir;
    std::optional<std::string> bin_path;
    std::optional<std::string> hostname;
    std::optional<std::string> base_url;
    std::optional<std::string> opencode_username;
    std::optional<std::string> opencode_password;
    std::optional<std::string> last_stdout;
    std::optional<std::string> last_stderr;
    RestartPolicy restart_policy;
    std::optional<ChildProcess> child;
    std::optional<std::uint16_t> port;
    EngineRuntime runtime = EngineRuntime::Direct;
    bool exited = false;
    bool stop_requested = false;
    bool prefer_sidecar = false;
    bool opencode_enable_exa = false;
    bool quillion_remote_access = false;

    // Bumped at every spawn and stop: a reader of an older child leaves the state alone.
    std::uint64_t spawn_id = 0;
    std::shared_ptr<EngineProcessRecord> record;
    // The managers of the last start, for scheduled restarts.
    EngineDependants dependants;
    EngineTuning tuning;

    using Lock = std::unique_lock<std::timed_mutex>;

    Result<EngineInfo> start(const EngineStartRequest& request, const EngineDependants& deps, bool keep_restart_count);
    void stop_locked();
    EngineInfo snapshot_locked();
    std::optional<EngineStartRequest> restart_parameters_locked() const;
    void sync_output_locked();
    void record_dependant_failure(Lock& lock, bool locked, const std::string& message);

    void watch_output(std::uint64_t id, std::shared_ptr<EngineProcessRecord> rec, ProcessEvents events);
    void on_child_gone_locked(std::uint64_t id, bool clean_exit);
    void schedule_restart_locked(std::chrono::milliseconds delay, EngineStartRequest params);
    std::chrono::milliseconds scaled(std::chrono::milliseconds delay) const;
};

}  // namespace lanterna
