/*
 * Helpers the router's other parts share: a key for one conversation, a line on standard error,
 * and readers that take trimmed string members out of request JSON and turn bad ones into 400
 * answers. The readers differ only in strictness: member_text never fails, optional_text fails
 * only on a wrong type, and required_text also fails when the member is absent or blank.
 */
#include "zudivodu-rozaza/router_shared.h"

#include <fmt/format.h>

#include <cstdio>

#include "core/text.h"

namespace lanterna::router_program {

std::string peer_key(Channel channel, const std::string& identity, const std::string& peer) {
    // Newlines as separators keep keys apart where a plain join would not: identity "a" with peer
    // "bc" gives "a\nbc", and identity "ab" with peer "c" gives "ab\nc".
    return fmt::format("{}\n{}\n{}", channel_name(channel), identity, peer);
}

void log_line(const std::string& text) {
    std::fprintf(stderr, "[router] %s\n", text.c_str());
    std::fflush(stderr);
}

Answer ok_answer(Json body) { return Answer{200, std::move(body)}; }

std::string member_text(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return "";
    return trim(it->get<std::string>());
}

// A non-blank string member, or an error naming it.
Result<std::string> required_text(const Json& body, const char* name) {
    auto it = body.find(name);
    // Null counts as absent, so {"name": null} gets the "required" error, not the type error.
    if (it == body.end() || it->is_null()) return make_error(fmt::format("`{}` is required", name));
    if (!it->is_string()) return make_error(fmt::format("`{}` must be a string", name));
    auto value = trim(it->get<std::string>());
    // A value of only whitespace, such as "   ", trims to empty and is refused like a missing
    // member.
    if (value.empty()) return make_error(fmt::format("`{}` is required", name));
    return value;
}

Result<std::optional<std::string>> optional_text(const Json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return make_error(fmt::format("`{}` must be a string", name));
    auto value = trim(it->get<std::string>());
    if (value.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(value);
}

Answer bad(const Error& error) { return fail(400, "invalid_request", error.message); }

Result<Channel> channel_member(const Json& body) {
    // A missing or non-string `channel` returns required_text's error unchanged through TRY.
    TRY(auto name, required_text(body, "channel"));
    auto channel = parse_channel(name);
    if (!channel) return make_error(fmt::format("unknown channel \"{}\" (known: feishu, dingtalk, wechat)", name));
    return *channel;
}

}  // namespace lanterna::router_program
