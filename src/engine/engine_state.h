#pragma once
// Inside the engine manager: the state behind the engine mutex. The child, its captured output and its restart
// policy are the supervised process's, which keeps them current even while a start holds the engine mutex
// through its early-exit check.
#include <memory>
#include <mutex>

#include "engine/engine_manager.h"
#include "supervision/supervised_process.h"

namespace lanterna {

struct EngineManager::Impl : std::enable_shared_from_this<EngineManager::Impl> {
    std::mutex mutex;

    std::vector<std::string> workspace_paths;
    std::optional<std::string> project_dir;
    std::optional<std::string> bin_path;
    std::optional<std::string> hostname;
    std::optional<std::string> base_url;
    std::optional<std::string> opencode_username;
    std::optional<std::string> opencode_password;
    std::optional<std::uint16_t> port;
    EngineRuntime runtime = EngineRuntime::Direct;
    bool prefer_sidecar = false;
    bool opencode_enable_exa = false;
    bool quillion_remote_access = false;
    SupervisedProcess process;

    // The managers of the last start, for scheduled restarts.
    EngineDependants dependants;

    using Lock = std::unique_lock<std::mutex>;

    // Wires the supervised process's restart to an engine start; once the implementation is shared.
    void wire_restarts();
    Result<EngineInfo> start(const EngineStartRequest& request, const EngineDependants& deps, bool keep_restart_count);
    void stop_locked();
    EngineInfo snapshot_locked();
    std::optional<EngineStartRequest> restart_parameters_locked() const;
    void run_scheduled_start(const EngineStartRequest& request);
    std::chrono::milliseconds scaled(std::chrono::milliseconds delay);
};

}  // namespace lanterna
