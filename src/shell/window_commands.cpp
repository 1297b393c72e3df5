#include "commands/families.h"

namespace lanterna {

void register_window_commands(Registry&) {}

}  // namespace lanterna
