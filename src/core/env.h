#pragma once
#include <optional>
#include <string>

namespace lanterna {

// The process environment, read at call time.
std::optional<std::string> env_var(const char* name);
void set_env_var(const char* name, const std::string& value);
void unset_env_var(const char* name);

}  // namespace lanterna
