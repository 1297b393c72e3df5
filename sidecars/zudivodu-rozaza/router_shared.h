#pragma once
// What the router's parts share: request member readers and answer helpers, peer keys, the log line.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "zudivodu-rozaza/config.h"
#include "zudivodu-rozaza/router.h"

namespace lanterna::router_program {

// "channel\nidentity\npeer": one conversation.
std::string peer_key(Channel channel, const std::string& identity, const std::string& peer);
// "[router] text" on standard error.
void log_line(const std::string& text);
Answer ok_answer(Json body);
// 400 invalid_request with the error's words.
Answer bad(const Error& error);
// A string member, trimmed; "" when absent or not a string.
std::string member_text(const Json& object, const char* name);
// A non-blank string member, or "`name` is required" / "`name` must be a string".
Result<std::string> required_text(const Json& body, const char* name);
// Absent, null or blank is none; another type is an error.
Result<std::optional<std::string>> optional_text(const Json& body, const char* name);
// The `channel` member as a channel, or the error naming the known ones.
Result<Channel> channel_member(const Json& body);

}  // namespace lanterna::router_program
