#pragma once
#include <string>

namespace lanterna {

// 512 lower-case hexadecimal characters: the 32-digit forms of 16 random version-4 UUIDs, end to end.
std::string generate_engine_credential();

}  // namespace lanterna
