#include "commands/families.h"

namespace lanterna {

void register_engine_commands(Registry&) {}

}  // namespace lanterna
