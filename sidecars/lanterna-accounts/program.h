#pragma once
#include <string>
#include <vector>

namespace lanterna::accounts_program {

// The whole program: serving (no command) or `revoke`. Answers the exit status.
int run_accounts_program(const std::vector<std::string>& args);

}  // namespace lanterna::accounts_program
