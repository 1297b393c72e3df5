#pragma once
// The subcommands of zudivodu-rozaza. Each takes the words after its own name and answers the exit status.
#include <string>
#include <vector>

namespace lanterna::router_program {

inline constexpr const char* kProgram = "zudivodu-rozaza";

// serve WORKSPACE [--opencode-url URL]
int run_serve(const std::vector<std::string>& args);
// status [--json]
int run_status(const std::vector<std::string>& args);
// config set KEY VALUE | config path
int run_config(const std::vector<std::string>& args);

std::string usage();

}  // namespace lanterna::router_program
