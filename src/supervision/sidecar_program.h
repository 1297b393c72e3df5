#pragma once
// Where a helper program of the product family is found: the sidecar folders first; a plain name on PATH only
// when the executable's own directory cannot be determined (a missing sidecar file is a spawn failure then).
#include <string>
#include <string_view>

namespace lanterna {

struct SidecarProgram {
    std::string program;  // path, or a bare name for the PATH lookup
    bool on_path = false;
};

SidecarProgram locate_sidecar(std::string_view sidecar_name, std::string_view path_name);

}  // namespace lanterna
