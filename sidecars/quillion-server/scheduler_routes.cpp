#include "quillion-server/api.h"
#include "quillion-server/routes.h"

namespace lanterna::server_program {

std::vector<WorkspaceRoute> scheduler_routes() { return {}; }

}  // namespace lanterna::server_program
