#include "commands/families.h"

namespace lanterna {

void register_content_commands(Registry&) {}

}  // namespace lanterna
