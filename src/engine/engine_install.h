#pragma once
// Installing the pinned engine: the platform package from the npm registry, checked against the registry's
// integrity digest and with package scripts disabled, its binary placed in ~/.opencode/bin.
#include <filesystem>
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

// ExecResult {ok, status, stdout, stderr}. Fails only when npm exists but cannot be started.
Result<Json> engine_install();

Json exec_result(bool ok, int status, const std::string& stdout_text, const std::string& stderr_text);

}  // namespace lanterna
