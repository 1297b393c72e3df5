#include "engine/engine_manager.h"

namespace lanterna {

void EngineManager::stop() {}

}  // namespace lanterna
