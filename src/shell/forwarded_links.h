#pragma once
// What a second launch hands to the running instance.
#include <string>
#include <vector>

namespace lanterna {

// Drops the program path, trims the rest and keeps, in order, only "lanterna://", "lanterna-dev://",
// "https://" and "http://" arguments (case-sensitive prefixes).
std::vector<std::string> forwarded_links(const std::vector<std::string>& argv);

}  // namespace lanterna
