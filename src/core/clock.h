#pragma once
#include <cstdint>

namespace lanterna {

// Milliseconds since the Unix epoch.
std::uint64_t now_ms();

}  // namespace lanterna
