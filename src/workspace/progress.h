#pragma once
// Diagnostic progress lines of the workspace commands ("[workspace] ..."), one per line on standard output.
#include <cstdio>
#include <string>

namespace lanterna {

inline void workspace_progress(const std::string& line) {
    std::fprintf(stdout, "[workspace] %s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace lanterna
