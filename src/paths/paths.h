#pragma once
// Answers every part of the app needs about where things are and what a child's environment looks like.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace lanterna {

namespace fs = std::filesystem;

using EnvAssignment = std::pair<std::string, std::string>;

std::optional<fs::path> home_dir();
bool dev_mode();

struct AppDirs {
    fs::path data;
    fs::path config;
    fs::path local_data;
    fs::path cache;
};
// Fails with "Failed to resolve app data dir: {}" and its siblings.
Result<AppDirs> app_dirs();
Result<fs::path> app_data_dir();
Result<fs::path> app_config_dir();
Result<fs::path> app_local_data_dir();
Result<fs::path> app_cache_dir();

std::optional<fs::path> resource_dir();
std::optional<fs::path> exe_dir();

std::vector<fs::path> sidecar_dirs(const std::optional<fs::path>& resource_dir, const std::optional<fs::path>& exe_dir);
// The sidecar folders of this run (resource and executable directories of the process).
std::vector<fs::path> sidecar_dirs();

// PATH for the engine and the orchestrator; none when nothing to set or an entry holds ':'.
std::optional<std::string> enriched_path(const std::vector<fs::path>& sidecar_dirs);

std::vector<EnvAssignment> child_env_adjustments();

// Pure form of the DNS-order filtering for one variable's value; none when nothing was dropped.
std::optional<std::string> filter_dns_result_order(const std::string& value);

Result<std::uint16_t> free_port();

std::vector<EnvAssignment> engine_user_file_env();

// Engine user-file base lists (only when a home directory is known).
std::vector<fs::path> engine_data_bases();
std::vector<fs::path> engine_config_bases();
std::vector<fs::path> engine_cache_dirs();

struct DevDataDirs {
    fs::path root, home, xdg_config, xdg_data, xdg_cache, xdg_state, xdg_config_opencode;
};
// The development data folder layout inside the app data directory.
Result<DevDataDirs> dev_data_dirs();
// Creates the seven folders and returns the engine's environment for development mode.
Result<std::vector<EnvAssignment>> dev_mode_engine_env();

}  // namespace lanterna
