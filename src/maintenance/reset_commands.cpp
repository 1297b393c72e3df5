#include "commands/families.h"

namespace lanterna {

void register_reset_commands(Registry&) {}

}  // namespace lanterna
