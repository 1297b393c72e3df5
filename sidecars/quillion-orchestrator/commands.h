#pragma once
// The subcommands of quillion-orchestrator. Each takes the words after its own name and answers the exit status.
#include <string>
#include <vector>

namespace lanterna::orchestrator_program {

inline constexpr const char* kProgram = "quillion-orchestrator";

// daemon run --data-dir D --daemon-host H --daemon-port P --opencode-bin B --opencode-host H --opencode-workdir W
//            [--allow-external] [--opencode-port P] [--cors ORIGIN]
int run_daemon(const std::vector<std::string>& args);
// start --workspace W --quillion-port P --run-id R [--approval auto|manual] [--zudivodu-rozaza true|false]
//       [--detach] [--sandbox docker] [--quillion-host H]
int run_start(const std::vector<std::string>& args);
// job run|install|uninstall ...: one scheduled job, once; or its systemd timer.
int run_job(const std::vector<std::string>& args);

std::string usage();

}  // namespace lanterna::orchestrator_program
