#include "workspace/watch.h"

namespace lanterna {

void WorkspaceWatchState::stop() {}

}  // namespace lanterna
