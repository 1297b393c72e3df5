/*
 * Shared helpers for the channel adapters. IdentityRef reads string members of a stored identity,
 * and ChannelAdapter's default refuses callbacks. The callback-time helpers parse a timestamp and
 * accept it only near the current clock. TokenCache keeps platform tokens per key under a mutex
 * and retires them before their stated lifetime ends. platform_call sends one HTTP request and
 * returns either parsed JSON or an error naming the platform, the action and the platform's own
 * message.
 */
#include "zudivodu-rozaza/channel.h"

#include <fmt/format.h>

#include <charconv>

#include "core/clock.h"

#include "core/text.h"

namespace lanterna::router_program {

// Missing and non-string members both read as "", so neither can be told apart from an empty
// string.
std::string IdentityRef::text(const char* member) const {
    auto it = identity.find(member);
    if (it == identity.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

// The default for adapters that take no callbacks: 404 with the channel's name.
CallbackResult ChannelAdapter::receive(const IdentityRef&, const net::Request&) {
    return refuse_callback(404, "not_found", fmt::format("{} does not take callbacks", channel_name(channel())));
}

CallbackResult refuse_callback(int status, std::string code, std::string message) {
    CallbackResult result;
    result.status = status;
    result.body["code"] = std::move(code);
    result.body["message"] = std::move(message);
    return result;
}

// Accepts times within kCallbackSkewMs on either side of now, both ends included.
bool fresh_callback_time(std::int64_t unix_ms) {
    auto now = static_cast<std::int64_t>(now_ms());
    return unix_ms >= now - kCallbackSkewMs && unix_ms <= now + kCallbackSkewMs;
}

std::optional<std::int64_t> parse_callback_time(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses empty, partly numeric or negative text: "-1" and "12s" both give none.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

std::optional<std::string> TokenCache::get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // An expired entry reads as none but stays in the map until put or drop replaces it.
    if (it == entries_.end() || std::chrono::steady_clock::now() >= it->second.expires) return std::nullopt;
    return it->second.token;
}

void TokenCache::put(const std::string& key, std::string token, std::chrono::seconds lifetime) {
    auto margin = std::chrono::seconds(60);
    // Keeps a token 60 s less than its lifetime, or half the lifetime when that is 120 s or less.
    // Example: 7200 s keeps 7140 s, and 100 s keeps 50 s.
    auto keep = lifetime > 2 * margin ? lifetime - margin : lifetime / 2;
    std::lock_guard lock(mutex_);
    entries_[key] = Entry{std::move(token), std::chrono::steady_clock::now() + keep};
}

void TokenCache::drop(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

Result<Json> platform_call(const HttpRequest& request, std::string_view platform, std::string_view what) {
    auto response = http_send(request);
    if (!response) return make_error(fmt::format("{}: failed to {}: {}", platform, what, response.error()));
    auto json = parse_json(response->body);
    if (!response->success()) {
        // The detail is the trimmed body clipped to 300 bytes, unless a JSON object body has
        // message, msg or errmsg as a string. The loop does not stop early, so the last of those
        // present wins.
        std::string detail = clip_bytes(trim(response->body), 300);
        if (json && json->is_object()) {
            for (const char* key : {"message", "msg", "errmsg"})
                if (json->contains(key) && (*json)[key].is_string()) detail = (*json)[key].get<std::string>();
        }
        return make_error(fmt::format("{}: failed to {}: HTTP {}: {}", platform, what, response->status, detail));
    }
    // A successful status whose body is not JSON is still an error.
    if (!json) return make_error(fmt::format("{}: failed to {}: the answer is not JSON", platform, what));
    return std::move(json).value();
}

}  // namespace lanterna::router_program
