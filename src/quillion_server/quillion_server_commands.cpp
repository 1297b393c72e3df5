#include "commands/families.h"

namespace lanterna {

void register_quillion_server_commands(Registry&) {}

}  // namespace lanterna
