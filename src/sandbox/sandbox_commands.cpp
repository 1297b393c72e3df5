#include "commands/families.h"

namespace lanterna {

void register_sandbox_commands(Registry&) {}

}  // namespace lanterna
