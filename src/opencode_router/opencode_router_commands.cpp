#include "commands/families.h"

namespace lanterna {

void register_opencode_router_commands(Registry&) {}

}  // namespace lanterna
