#pragma once
// The window transport's wire format: messages the page posts, and the script native code runs on the page
// to answer them (calls on `window.__lanternaNative`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "shell/http_service.h"

namespace lanterna {

enum class PageMessageKind { Invoke, Shell, Http, HttpCancel, Ready };

struct PageMessage {
    PageMessageKind kind = PageMessageKind::Ready;
    std::int64_t id = 0;
    std::string name;  // command or service
    Json args = Json::object();
    Json request;  // kind Http
};

Result<PageMessage> parse_page_message(std::string_view text);

// Values go over as JSON text inside a string literal, so the page decodes exactly what native code sent.
std::string js_string(std::string_view text);
std::string script_resolve(std::int64_t id, const Result<Json>& result);
std::string script_emit(const std::string& name, const Json& payload);
std::string script_http_head(std::int64_t id, int status, const HeaderList& headers);
std::string script_http_chunk(std::int64_t id, std::string_view bytes);
std::string script_http_end(std::int64_t id, const std::optional<std::string>& error);
// Runs a batch of calls; a failing call does not stop the ones after it.
std::string script_batch(const std::string& calls);

}  // namespace lanterna
