#pragma once
// Unpacks a configuration archive into a new folder and adds that folder as the selected local workspace.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace lanterna {

struct ImportedIdentity {
    std::string name;
    std::string preset;
};

// Rewrites (or creates) the folder's ".opencode/quillion.json" for its new place and says which name and preset
// the new workspace takes. `target_dir` is the trimmed folder text as given.
Result<ImportedIdentity> adopt_imported_config(const std::string& target_dir, const std::optional<std::string>& name);

Result<Json> workspace_import_config(const std::string& archive_path, const std::string& target_dir,
                                     const std::optional<std::string>& name);

}  // namespace lanterna
