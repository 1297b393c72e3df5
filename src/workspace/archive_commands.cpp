/*
 * Registers two commands that read named arguments and forward them to workspace export and
 * import; a missing required argument returns an error through TRY before any work, while the
 * import's name is optional.
 */
#include "commands/families.h"
#include "workspace/archive_export.h"
#include "workspace/archive_import.h"

namespace lanterna {

void register_archive_commands(Registry& r) {
    r.add("workspace_export_config", [](const CommandContext& c) -> Result<Json> {
        TRY(auto workspace_id, c.args.string("workspaceId"));
        TRY(auto output_path, c.args.string("outputPath"));
        return workspace_export_config(workspace_id, output_path);
    });
    r.add("workspace_import_config", [](const CommandContext& c) -> Result<Json> {
        TRY(auto archive_path, c.args.string("archivePath"));
        TRY(auto target_dir, c.args.string("targetDir"));
        TRY(auto name, c.args.opt_string("name"));
        return workspace_import_config(archive_path, target_dir, name);
    });
}

}  // namespace lanterna
