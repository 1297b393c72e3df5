#include "orchestrator/orchestrator_manager.h"

namespace lanterna {

void OrchestratorManager::stop() {}

}  // namespace lanterna
