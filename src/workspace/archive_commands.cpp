#include "commands/families.h"

namespace lanterna {

void register_archive_commands(Registry&) {}

}  // namespace lanterna
