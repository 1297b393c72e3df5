#include "commands/families.h"

namespace lanterna {

void register_workspace_commands(Registry&) {}

}  // namespace lanterna
