#pragma once
// The program's life: read the configuration, open the database, listen, serve until a stop signal.
#include <string>
#include <vector>

namespace lanterna::server_program {

// The program's exit status: 0 after a clean stop, 2 for bad flags or environment, 1 when it cannot serve.
int run_server_program(const std::vector<std::string>& args);

}  // namespace lanterna::server_program
