#pragma once
// Starts a helper program (xdg-open and the like) without waiting for it; a background thread reaps it.
// The child gets standard input and error only: no descriptor above 2 is inherited.
#include <string>
#include <vector>

#include "core/result.h"

namespace lanterna {

Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace lanterna
