#pragma once
// Running the engine's own sign-in flow for an MCP server ("opencode mcp auth") inside a project folder that
// lies within a root the user has authorized.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "content/exec_result.h"
#include "core/result.h"

namespace lanterna {

namespace fs = std::filesystem;

// What the command needs from the workspace list and the engine resolution. The workspace subsystem and the
// engine runtime install theirs at start-up (`set_mcp_auth_sources`); until then file-reading and PATH-based
// defaults are used.
struct McpAuthSources {
    // The `path` of every workspace in the state file, in order (its load errors are returned as they are).
    std::function<Result<std::vector<std::string>>()> workspace_paths;
    // The `authorizedRoots` of a workspace folder's configuration (empty when the file is missing).
    std::function<Result<std::vector<std::string>>(const std::string& workspace_path)> authorized_roots;
    // The engine executable, the bundled copy preferred; the error is the engine's not-found message.
    std::function<Result<fs::path>()> engine_program;
};

McpAuthSources default_mcp_auth_sources();
// Replaces the sources the registered command uses; an empty member keeps its default.
void set_mcp_auth_sources(McpAuthSources sources);
McpAuthSources mcp_auth_sources();

// Letters, digits, '-' and '_', not starting with '-'. Fails with the command's messages.
Result<std::string> validate_mcp_server_name(const std::string& text);

// The roots in order: each workspace's trimmed non-blank `authorizedRoots`, or its own path when it has none.
Result<std::vector<std::string>> collect_authorized_roots(const McpAuthSources& sources);

// The first root that holds `canonical_project` (roots are canonicalised; unresolvable ones are skipped).
bool is_within_authorized_root(const fs::path& canonical_project, const std::vector<std::string>& roots);

Result<ExecResult> opencode_mcp_auth(const std::string& project_dir, const std::string& server_name,
                                     const McpAuthSources& sources);

}  // namespace lanterna
