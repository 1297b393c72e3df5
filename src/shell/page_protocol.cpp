/*
 * Translates between the page and native code: parse_page_message turns the text the page posts
 * into a PageMessage, and the script builders produce the JavaScript that answers it.
 * script_resolve and script_emit each produce one call on the native object. script_batch wraps a
 * run of such calls into one script that returns at once when window.__lanternaNative is absent.
 * Payloads are serialized by json_text and then quoted by js_string, so each value crosses as an
 * escaped JSON string. relay_head_frame builds the length-prefixed head of an HTTP relay answer.
 */
#include "shell/page_protocol.h"

#include <fmt/format.h>

namespace lanterna {
namespace {

// Compact output without ASCII escaping; invalid UTF-8 is replaced with U+FFFD instead of making
// dump throw.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Result<PageMessage> parse_page_message(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed.ok()) return make_error("Invalid bridge message: " + parsed.error());
    const Json& m = *parsed;
    if (!m.is_object()) return make_error("Invalid bridge message: expected an object");
    auto kind = m.find("kind");
    if (kind == m.end() || !kind->is_string()) return make_error("Invalid bridge message: kind must be a string");
    PageMessage out;
    std::string k = kind->get<std::string>();
    // ready carries nothing else, so it is accepted before any id is looked at.
    if (k == "ready") {
        out.kind = PageMessageKind::Ready;
        return out;
    }
    // Every other kind needs an integer id, and this check comes before the kind is recognized, so
    // an unknown kind without an id reports the id error.
    auto id = m.find("id");
    if (id == m.end() || !id->is_number_integer()) return make_error("Invalid bridge message: id must be an integer");
    out.id = id->get<std::int64_t>();
    auto read_call = [&](const char* field) -> Status {
        auto name = m.find(field);
        if (name == m.end() || !name->is_string())
            return make_error(fmt::format("Invalid bridge message: {} must be a string", field));
        out.name = name->get<std::string>();
        auto args = m.find("args");
        // A missing or null args keeps the default empty object; for example
        // {"kind":"invoke","id":7,"command":"x"} yields Invoke, id 7, name x, args {}.
        if (args != m.end() && !args->is_null()) {
            if (!args->is_object()) return make_error("Invalid bridge message: args must be an object");
            out.args = *args;
        }
        return ok_status();
    };
    if (k == "invoke") {
        out.kind = PageMessageKind::Invoke;
        TRY_STATUS(read_call("command"));
        return out;
    }
    if (k == "shell") {
        out.kind = PageMessageKind::Shell;
        TRY_STATUS(read_call("service"));
        return out;
    }
    return make_error("Invalid bridge message: unknown kind " + k);
}

std::string js_string(std::string_view text) {
    // ASCII escapes keep U+2028/U+2029 and invalid bytes from breaking the script.
    return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string script_resolve(std::int64_t id, const Result<Json>& result) {
    if (result.ok()) return fmt::format("n.resolve({},true,{})", id, js_string(json_text(*result)));
    return fmt::format("n.resolve({},false,{})", id, js_string(result.error()));
}

std::string script_emit(const std::string& name, const Json& payload) {
    return fmt::format("n.emit({},{})", js_string(name), js_string(json_text(payload)));
}

std::string relay_head_frame(const Json& head) {
    std::string json = json_text(head);
    // Example: 300 bytes of JSON give the prefix bytes 00 00 01 2C, followed by the text.
    std::string frame(4, '\0');
    auto n = static_cast<std::uint32_t>(json.size());
    frame[0] = char(n >> 24);
    frame[1] = char(n >> 16);
    frame[2] = char(n >> 8);
    frame[3] = char(n);
    return frame + json;
}

std::string script_batch(const std::string& calls) {
    return "(function(n){if(!n)return;" + calls + "})(window.__lanternaNative);";
}

}  // namespace lanterna
