/*
 * Wipes the application's folders, and for the full wipe the engine's folders too, after stopping
 * every child process. The paths for each mode are listed first, then removed in order until one
 * fails. The full wipe then ends the process through an exit function that can be replaced. That
 * function sits behind its own mutex and is copied out before it is called.
 */
#include "maintenance/state_reset.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/env.h"
#include "core/text.h"
#include "engine/engine_manager.h"
#include "opencode_router/opencode_router_manager.h"
#include "orchestrator/orchestrator_daemon.h"
#include "orchestrator/orchestrator_manager.h"
#include "paths/paths.h"
#include "quillion_server/quillion_server_manager.h"

namespace lanterna {
namespace {

std::string os_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::mutex g_exit_mutex;
ProcessExit g_exit;

// The hook is copied under the mutex and called after the mutex is released, so a hook that calls
// set_process_exit does not deadlock. If the hook returns, this function returns too and std::exit
// is not reached.
void end_process(int code) {
    ProcessExit exit;
    {
        std::lock_guard lock(g_exit_mutex);
        exit = g_exit;
    }
    if (exit) {
        exit(code);
        return;
    }
    // The exit handlers then run the exit sequence, which finds nothing left to stop.
    std::exit(code);
}

}  // namespace

void stop_all_children(const AppState& state) {
    if (auto* engine = state.get<EngineManager>()) engine->stop();
    if (auto* orchestrator = state.get<OrchestratorManager>()) orchestrator->stop();
    if (auto* quillion = state.get<QuillionServerManager>()) quillion->stop();
    if (auto* router = state.get<OpenCodeRouterManager>()) router->stop();
}

Status remove_path(const fs::path& path) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    // A missing path counts as success, and so does a not-found error. Any other status error
    // fails before anything is removed.
    if (ec || !fs::exists(status)) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            return make_error(fmt::format("Failed to remove file {}: {}", path.string(), os_text(ec)));
        return ok_status();
    }
    if (fs::is_directory(status)) {
        fs::remove_all(path, ec);
        if (ec) return make_error(fmt::format("Failed to remove directory {}: {}", path.string(), os_text(ec)));
        return ok_status();
    }
    fs::remove(path, ec);
    if (ec) return make_error(fmt::format("Failed to remove file {}: {}", path.string(), os_text(ec)));
    return ok_status();
}

Status remove_paths(const std::vector<fs::path>& paths) {
    std::vector<std::string> handled;
    for (const auto& path : paths) {
        std::string text = path.string();
        // Duplicates are matched by exact text, so two spellings of the same folder are both
        // tried. The second one then finds nothing and succeeds.
        if (std::find(handled.begin(), handled.end(), text) != handled.end()) continue;
        handled.push_back(text);
        TRY_STATUS(remove_path(path));
    }
    return ok_status();
}

Result<std::vector<fs::path>> reset_state_paths(const std::string& mode) {
    TRY(auto cache, app_cache_dir());
    TRY(auto config, app_config_dir());
    TRY(auto local, app_local_data_dir());
    std::vector<fs::path> paths = {cache, config, local};
    // Any other mode gives only the three base folders; reset_quillion_state rejects such modes
    // before this point.
    if (mode == "all") {
        TRY(auto data, app_data_dir());
        paths.push_back(data);
        paths.emplace_back(default_orchestrator_data_dir());
    }
    return paths;
}

Result<std::vector<fs::path>> nuke_paths(bool dev) {
    TRY(auto cache, app_cache_dir());
    TRY(auto config, app_config_dir());
    TRY(auto data, app_data_dir());
    TRY(auto local, app_local_data_dir());
    std::vector<fs::path> paths = {cache, config, data, local, fs::path(default_orchestrator_data_dir())};
    auto home = home_dir();
    if (home) paths.push_back(*home / "Lanterna" / "Welcome" / ".opencode" / "quillion.json");
    // In development mode the engine's own folders are kept, so only the application's folders and
    // the one file under the home folder are removed.
    if (!dev) {
        // Blank variables are skipped. Set ones are trimmed before the engine's folder name is
        // appended.
        for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
            if (auto v = env_var(var); v && !is_blank(*v)) paths.push_back(fs::path(trim(*v)) / "opencode");
        for (const auto& dir : engine_cache_dirs()) paths.push_back(dir);
        for (const auto& base : engine_config_bases()) paths.push_back(base / "opencode");
        for (const auto& base : engine_data_bases()) paths.push_back(base / "opencode");
        if (home) {
            paths.push_back(*home / ".local" / "state" / "opencode");
            paths.push_back(*home / "Library" / "Application Support" / "opencode");
        }
    }
    // Drops duplicates by path equality and keeps the first position of each; remove_paths then
    // skips exact textual repeats again.
    std::vector<fs::path> unique;
    for (const auto& p : paths)
        if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);
    return unique;
}

Result<Json> reset_quillion_state(const std::string& mode, const AppState& state) {
    std::string m = trim(mode);
    // The mode is trimmed first, so " all " is accepted. Validation happens before any child is
    // stopped.
    if (m != "onboarding" && m != "all") return make_error("mode must be 'onboarding' or 'all'");
    // Children are stopped before the paths are computed, so they stay stopped even if listing the
    // folders fails.
    stop_all_children(state);
    TRY(auto paths, reset_state_paths(m));
    TRY_STATUS(remove_paths(paths));
    return Json(nullptr);
}

void set_process_exit(ProcessExit exit) {
    std::lock_guard lock(g_exit_mutex);
    g_exit = std::move(exit);
}

Result<Json> nuke_quillion_and_opencode_config_and_exit(const AppState& state) {
    stop_all_children(state);
    bool dev = dev_mode();
    TRY(auto paths, nuke_paths(dev));
    TRY_STATUS(remove_paths(paths));
    // With the default exit this call never returns. A replaced exit that does return lets the
    // command answer null.
    end_process(0);
    return Json(nullptr);
}

}  // namespace lanterna
