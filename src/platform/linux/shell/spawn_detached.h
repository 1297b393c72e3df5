#pragma once
// Starts a helper program (xdg-open and the like) without waiting for it; a background thread reaps it.
#include <string>
#include <vector>

#include "core/result.h"

namespace lanterna {

Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace lanterna
