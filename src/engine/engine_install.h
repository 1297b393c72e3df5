#pragma once
// Installing the pinned engine: the platform package from the npm registry, checked against the registry's
// integrity digest and with package scripts disabled, its binary placed in ~/.opencode/bin.
#include <filesystem>
#include <functional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace lanterna {

// "opencode-linux-x64" and its siblings for the platform we run on.
std::string engine_platform_package();

// ~/.opencode/bin (or .opencode/bin under the working directory without a home directory).
std::filesystem::path engine_install_dir();

// The command line shown to people who install by hand.
std::string install_command();

// Told as an install runs: a step ("download", "place"), or a chunk of npm's output ("stdout", "stderr").
using InstallProgress = std::function<void(const std::string& kind, const std::string& text)>;

// The event that carries an install's progress to the page: {kind, text}.
inline constexpr const char* kEngineInstallProgressEvent = "lanterna://engine-install-progress";

// ExecResult {ok, status, stdout, stderr}. Fails only when npm exists but cannot be started.
Result<Json> engine_install(const InstallProgress& progress = {});

Json exec_result(bool ok, int status, const std::string& stdout_text, const std::string& stderr_text);

}  // namespace lanterna
