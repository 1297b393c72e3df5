#include "common/cli.h"
#include "quillion-orchestrator/commands.h"

namespace lanterna::orchestrator_program {

int run_job(const std::vector<std::string>& args) {
    return sidecar::usage_error(kProgram, "job run: not built yet", usage());
}

}  // namespace lanterna::orchestrator_program
