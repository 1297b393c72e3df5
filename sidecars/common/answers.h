#pragma once
// JSON answers of the helper programs' HTTP APIs. Every refusal is `{code, message}` with a status that says whose
// fault it was, so a caller can show the message as it stands.
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "net/http_server.h"

namespace lanterna::sidecar {

net::Response json_answer(int status, const Json& body);
// {"code": code, "message": message}
net::Response error_answer(int status, std::string_view code, std::string_view message);

// The request body as a JSON object; anything else is an error for `bad_request` (400, "invalid_request"). An empty
// body reads as {} when `empty_is_object`.
Result<Json> json_object_body(const net::Request& request, bool empty_is_object = false);
net::Response bad_request(const Error& error);

// A required non-blank string member (trimmed), or "`name` is required" / "`name` must be a string".
Result<std::string> required_string(const Json& object, std::string_view name);
// An optional string member: absent or null gives none; another type is an error.
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view name);

}  // namespace lanterna::sidecar
