#pragma once
// The development-mode process name: only QUILLION_DEV_MODE set to exactly "1" renames the process; the broader
// dev-mode reading ("true", "yes", "on") does not apply here.
#include <optional>
#include <string>

namespace lanterna {

inline constexpr const char* kDevProcessName = "Lanterna - Dev";

bool renames_process_for_dev_mode(const std::optional<std::string>& value);

}  // namespace lanterna
