#include "quillion_server/quillion_server_manager.h"

namespace lanterna {

void QuillionServerManager::stop() {}

}  // namespace lanterna
