#include "quillion-server/api.h"
#include "quillion-server/routes.h"

namespace lanterna::server_program {

std::vector<ApiRoute> share_routes() { return {}; }

}  // namespace lanterna::server_program
