#include "common/cli.h"
#include "quillion-orchestrator/commands.h"

namespace lanterna::orchestrator_program {

int run_start(const std::vector<std::string>& args) {
    return sidecar::usage_error(kProgram, "start: not built yet", usage());
}

}  // namespace lanterna::orchestrator_program
