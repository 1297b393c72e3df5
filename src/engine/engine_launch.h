#pragma once
// The pieces of an engine start: the workspace list, the serve command line and environment (for Lanterna and
// the helper programs alike), the early-exit message, and keeping secrets out of status lines.
#include <cstdint>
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

// One `opencode serve`, as Lanterna and the helper programs start it.
struct EngineServe {
    std::string program;  // the engine binary
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string workdir;  // the project directory
    // Passed only when not blank.
    std::optional<std::string> username;
    std::optional<std::string> password;
    // The development-mode variables, or the user-file locations outside development mode (engine_user_env).
    std::vector<EnvAssignment> user_env;
    // The enriched PATH, when there is one to set (a program Lanterna started has it already).
    std::optional<std::string> path;
    // Last, on top of everything else.
    std::vector<EnvChange> extra_env;
};

// `opencode serve --hostname H --port P --cors *` in the working directory. Environment, in order: the user
// files, the engine's own variables, the child adjustments, PATH, then the credentials (never on the command
// line, where any user could read them), then `extra_env`.
SpawnOptions engine_serve_options(const EngineServe& serve);

// The engine's view of the user's files: the development folders (made here) in development mode, else the
// user's own engine file locations when they live elsewhere. Fails only when the folders cannot be made.
Result<std::vector<EnvAssignment>> engine_user_env(bool dev);

// "OpenCode exited immediately with status {}.{}" with the captured output as its detail.
std::string early_exit_message(std::optional<int> exit_code, const std::string& stdout_text,
                               const std::string& stderr_text);

// Every occurrence of a non-empty secret replaced by "[redacted]".
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace lanterna
