#include "opencode_router/opencode_router_manager.h"

namespace lanterna {

void OpenCodeRouterManager::stop() {}

}  // namespace lanterna
