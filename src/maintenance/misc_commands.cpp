#include "commands/families.h"

namespace lanterna {

void register_misc_commands(Registry&) {}

}  // namespace lanterna
