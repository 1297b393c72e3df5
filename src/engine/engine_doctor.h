#pragma once
#include <optional>
#include <string>

#include "core/json.h"

namespace lanterna {

// The engine diagnosis record: which executable would run, its version, and whether it can serve.
Json engine_doctor(bool prefer_sidecar, const std::optional<std::string>& opencode_bin_path);

}  // namespace lanterna
