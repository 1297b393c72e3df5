#pragma once
// Reading and writing a workspace's ".opencode/quillion.json", and adding authorized roots.
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "workspace/quillion_config.h"

namespace lanterna {

Result<WorkspaceQuillionConfig> workspace_quillion_read(const std::string& workspace_path);
// ExecResult {"ok": true, "status": 0, "stdout": "Wrote {path}", "stderr": ""}.
Result<Json> workspace_quillion_write(const std::string& workspace_path, const WorkspaceQuillionConfig& config);
// ExecResult with "Updated authorizedRoots". A file that does not parse is reported and left as it is.
Result<Json> workspace_add_authorized_root(const std::string& workspace_path, const std::string& folder_path);

// Pure: appends `root` unless already present (exact text comparison).
void add_authorized_root(WorkspaceQuillionConfig& config, const std::string& root);

Json exec_ok(const std::string& stdout_text);

}  // namespace lanterna
