/*
 * Only the exact text "1" enables the development-mode process name.
 */
#include "shell/dev_process_name.h"

namespace lanterna {

bool renames_process_for_dev_mode(const std::optional<std::string>& value) { return value && *value == "1"; }

}  // namespace lanterna
