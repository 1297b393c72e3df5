#include "common/cli.h"
#include "quillion-orchestrator/commands.h"

namespace lanterna::orchestrator_program {

int run_daemon(const std::vector<std::string>& args) {
    return sidecar::usage_error(kProgram, "daemon: not built yet", usage());
}

}  // namespace lanterna::orchestrator_program
