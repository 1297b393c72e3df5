/*
 * Returns the first sidecar folder that holds the named file. Otherwise it returns that name
 * beside the executable. Only when the executable's folder is unknown does it return the bare PATH
 * name, flagged on_path.
 */
#include "supervision/sidecar_program.h"

#include "core/files.h"
#include "paths/paths.h"

namespace lanterna {

SidecarProgram locate_sidecar(std::string_view sidecar_name, std::string_view path_name) {
    auto exe = exe_dir();
    for (const auto& dir : sidecar_dirs(resource_dir(), exe)) {
        auto candidate = dir / std::string(sidecar_name);
        if (is_file(candidate)) return {candidate.string(), false};
    }
    if (exe) return {(*exe / std::string(sidecar_name)).string(), false};
    return {std::string(path_name), true};
}

}  // namespace lanterna
