#pragma once
// The window transport's wire format: messages the page posts, and the script native code runs on the page
// to answer them (calls on `window.__lanternaNative`). HTTP requests do not come this way: they travel over
// the app's scheme (shell/linux/http_relay.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace lanterna {

enum class PageMessageKind { Invoke, Shell, Ready };

struct PageMessage {
    PageMessageKind kind = PageMessageKind::Ready;
    std::int64_t id = 0;
    std::string name;  // command or service
    Json args = Json::object();
};

Result<PageMessage> parse_page_message(std::string_view text);

// Values go over as JSON text inside a string literal, so the page decodes exactly what native code sent.
std::string js_string(std::string_view text);
std::string script_resolve(std::int64_t id, const Result<Json>& result);
std::string script_emit(const std::string& name, const Json& payload);
// The head frame that starts every answer of the app scheme's HTTP relay: 4 bytes big-endian length, then the
// JSON {status, headers} or {error}.
std::string relay_head_frame(const Json& head);
// Runs a batch of calls; a failing call does not stop the ones after it.
std::string script_batch(const std::string& calls);

}  // namespace lanterna
