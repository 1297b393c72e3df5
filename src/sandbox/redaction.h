#pragma once
// Secrets never reach a log line or an event: members whose key names a token, password or user name are
// replaced by "[REDACTED]", recursively.
#include <string_view>

#include "core/json.h"

namespace lanterna {

bool is_secret_key(std::string_view key);
Json redact_payload(const Json& value);

}  // namespace lanterna
