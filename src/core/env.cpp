/*
 * Thin wrappers over the C environment calls. set_env_var replaces any existing value because its
 * last argument is 1.
 */
#include "core/env.h"

#include <cstdlib>

namespace lanterna {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

void set_env_var(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void unset_env_var(const char* name) { ::unsetenv(name); }

}  // namespace lanterna
