#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace lanterna {

std::string sha256_hex(std::string_view data);
// Version-4 UUID, 36 lower-case characters with hyphens.
std::string uuid_v4();
// `count` lower-case hexadecimal characters from the system's entropy source.
std::string random_hex(std::size_t count);
// Equal texts, in a time that depends on the length alone and not on where they differ. The length is no secret:
// texts of different lengths answer false at once.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace lanterna
