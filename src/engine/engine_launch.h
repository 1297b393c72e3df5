#pragma once
// The pure pieces of an engine start: the workspace list, the serve command line and environment, the
// early-exit message, the project's first configuration, and keeping secrets out of status lines.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "paths/paths.h"
#include "platform/process.h"

namespace lanterna {

// Project directory first, then the given entries that are not blank and not the project itself (kept as given).
std::vector<std::string> engine_workspace_list(const std::string& project_dir,
                                               const std::optional<std::vector<std::string>>& workspace_paths);

struct ServeSettings {
    fs::path program;
    std::string project_dir;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    // The development-mode variables, or the user-file locations outside development mode.
    std::vector<EnvAssignment> user_env;
    // The enriched PATH, when there is one to set.
    std::optional<std::string> path;
};

// `opencode serve --hostname 127.0.0.1 --port N --cors *` in the project directory, with its environment.
SpawnOptions engine_serve_options(const ServeSettings& settings);

// "OpenCode exited immediately with status {}.{}" with the captured output as its detail.
std::string early_exit_message(std::optional<int> exit_code, const std::string& stdout_text,
                               const std::string& stderr_text);

inline constexpr const char* kEngineConfigSchemaUrl = "https://opencode.ai/config.json";

// Writes {"$schema": ...} as "opencode.jsonc" when the project has neither configuration file.
Status seed_project_config(const std::string& project_dir);

// Every occurrence of a non-empty secret replaced by "[redacted]".
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace lanterna
