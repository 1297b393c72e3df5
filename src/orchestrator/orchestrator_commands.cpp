#include "commands/families.h"

namespace lanterna {

void register_orchestrator_commands(Registry&) {}

}  // namespace lanterna
