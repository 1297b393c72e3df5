#include "commands/families.h"

namespace lanterna {

void register_scheduler_commands(Registry&) {}

}  // namespace lanterna
