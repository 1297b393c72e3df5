/*
 * Connects the Feishu/Lark open platform to the router's ChannelAdapter interface. Outgoing text
 * is posted to the messages API with a tenant access token that is fetched per identity and kept
 * in a TokenCache. Incoming webhook callbacks are checked by signature, timestamp and verification
 * token, decrypted when an encrypt key is set, and turned into at most one InboundMessage. A
 * url_verification challenge is answered by echoing its value. The TokenCache is the only state
 * kept between calls, and a failed send drops the cached token so the next send fetches a new one.
 */
#include <fmt/format.h>

#include <limits>

#include "core/text.h"
#include "zudivodu-rozaza/adapters.h"
#include "zudivodu-rozaza/signing.h"

namespace lanterna::router_program {
namespace {

using namespace std::chrono_literals;

// Feishu caps a text message by its request size (150 KB); answers this long are unreadable in a chat anyway.
constexpr std::size_t kFeishuTextLimit = 4000;

// "@_user_1 hello" -> "hello": mention placeholders are not part of what was asked.
std::string strip_mentions(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // compare clamps the length at the string's end, so a tail shorter than seven characters
        // simply fails to match. The digits after the placeholder are skipped too, so "@_user_12
        // hi" keeps only " hi", which trims to "hi"; a bare "@_user_" with no digits is also
        // removed.
        if (text.compare(i, 7, "@_user_") == 0) {
            i += 7;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
            continue;
        }
        out.push_back(text[i++]);
    }
    return trim(out);
}

class FeishuAdapter final : public ChannelAdapter {
public:
    Channel channel() const override { return Channel::Feishu; }
    std::size_t text_limit() const override { return kFeishuTextLimit; }

    // A full http(s) URL in "domain" is used as given, "lark" in any letter case picks the Lark
    // host, and anything else, including no domain at all, picks the Feishu host.
    std::string default_base_url(const Json& identity) const override {
        std::string domain = trim(identity.value("domain", ""));
        if (starts_with(domain, "http://") || starts_with(domain, "https://")) return domain;
        if (to_lower_ascii(domain) == "lark") return "https://open.larksuite.com";
        return "https://open.feishu.cn";
    }

    Status send_text(const IdentityRef& identity, const std::string& peer_id, const std::string& text,
                     const std::string&) override {
        // With no token there is nothing to authorize the send, so TRY returns that error at once.
        TRY(auto token, tenant_token(identity));
        // Group chats have "oc_" ids; everyone else is addressed by open id.
        std::string id_type = starts_with(peer_id, "oc_") ? "chat_id" : "open_id";
        Json content = Json::object();
        content["text"] = text;
        Json body = Json::object();
        body["receive_id"] = peer_id;
        body["msg_type"] = "text";
        // The message content travels as a JSON string inside the JSON body, so the text is
        // encoded twice.
        body["content"] = to_compact_json(content);
        auto request = json_post(identity.base_url + "/open-apis/im/v1/messages?receive_id_type=" + id_type, body);
        request.headers.emplace_back("Authorization", "Bearer " + token);
        request.timeout = 15s;
        request.connect_timeout = 5s;
        // Both a failed call and a nonzero code drop the cached token, so the next send_text makes
        // tenant_token ask for a fresh one instead of reusing it.
        auto answer = platform_call(request, "Feishu", "send a message");
        if (!answer) {
            tokens_.drop(token_key(identity));
            return std::move(answer).take_error();
        }
        // A reply without "code" counts as code 0, which is success.
        if (answer->value("code", 0) != 0) {
            tokens_.drop(token_key(identity));
            return make_error(fmt::format("Feishu: failed to send a message: {} (code {})", answer->value("msg", ""),
                                          answer->value("code", 0)));
        }
        return ok_status();
    }

    // At least one of encryptKey and verificationToken must be set, or every callback is refused.
    // The checks below run in a fixed order: signature, then decryption, then the token, then the
    // rule that non-challenge events must be signed. Only after all of them does the payload
    // become a challenge answer or a message.
    CallbackResult receive(const IdentityRef& identity, const net::Request& request) override {
        std::string encrypt_key = identity.text("encryptKey");
        std::string verification_token = identity.text("verificationToken");
        if (encrypt_key.empty() && verification_token.empty())
            return refuse_callback(401, "unauthorized",
                                   "this Feishu identity has neither a verification token nor an encrypt key, so its "
                                   "callbacks cannot be checked");
        auto outer = parse_json(request.body);
        if (!outer || !outer->is_object())
            return refuse_callback(400, "invalid_request", "the callback body is not a JSON object");
        Json payload = *outer;
        bool signed_ok = false;
        if (!encrypt_key.empty()) {
            std::string timestamp(request.header("X-Lark-Request-Timestamp"));
            std::string nonce(request.header("X-Lark-Request-Nonce"));
            std::string signature(request.header("X-Lark-Signature"));
            // A missing signature header is not refused here. It is refused later, at the
            // unsigned-event check, unless the payload is a url_verification challenge.
            if (!signature.empty()) {
                if (!constant_time_equal(signature, feishu_signature(timestamp, nonce, encrypt_key, request.body)))
                    return refuse_callback(401, "unauthorized", "the callback signature does not match");
                // The timestamp is in seconds.
                auto seconds = parse_callback_time(timestamp);
                // Any value above max/1000 would overflow when multiplied into milliseconds, so it
                // is refused before the multiplication happens.
                if (!seconds || *seconds > std::numeric_limits<std::int64_t>::max() / 1000 ||
                    !fresh_callback_time(*seconds * 1000))
                    return refuse_callback(401, "unauthorized", "the callback's timestamp is too far from now");
                signed_ok = true;
            }
            if (!payload.contains("encrypt") || !payload["encrypt"].is_string())
                return refuse_callback(401, "unauthorized", "the callback is not encrypted with the encrypt key");
            auto plain = feishu_decrypt(payload["encrypt"].get<std::string>(), encrypt_key);
            // A failed decryption is turned into a Result error, so the single check below covers
            // both bad ciphertext and plaintext that is not JSON.
            auto inner = plain ? parse_json(*plain) : Result<Json>(make_error("does not decrypt"));
            if (!inner || !inner->is_object())
                return refuse_callback(401, "unauthorized", "the callback does not decrypt with the encrypt key");
            // From here on, the token, the challenge and the event are all read from the decrypted
            // object, not from the outer body.
            payload = std::move(inner).value();
        } else if (payload.contains("encrypt")) {
            return refuse_callback(400, "invalid_request",
                                   "the callback is encrypted but this identity has no encrypt key");
        }
        bool challenge = payload.value("type", "") == "url_verification";
        if (!verification_token.empty()) {
            std::string token = payload.value("token", "");
            // Events that carry a header object take their token from header.token, and the
            // top-level token is used only when the header has none.
            if (payload.contains("header") && payload["header"].is_object())
                token = payload["header"].value("token", token);
            if (!constant_time_equal(token, verification_token))
                return refuse_callback(401, "unauthorized", "the callback's verification token does not match");
        }
        // With an encrypt key the platform signs its events; an unsigned one could be an old one sent again.
        if (!encrypt_key.empty() && !signed_ok && !challenge)
            return refuse_callback(401, "unauthorized", "the callback is not signed");
        CallbackResult result;
        // A challenge is answered only by echoing its "challenge" value back, and it produces no
        // message.
        if (challenge) {
            result.body["challenge"] = payload.value("challenge", "");
            return result;
        }
        // Callbacks that are not text messages give an empty result rather than a refusal.
        auto message = read_message(identity, payload);
        if (message) {
            // deliver drops repeated deliveries only for messages that have an id, so a text
            // message without one is refused here.
            if (message->message_id.empty())
                return refuse_callback(400, "invalid_request", "the callback's message has no message_id");
            result.messages.push_back(std::move(*message));
        }
        return result;
    }

private:
    // The key joins identity id, appId and base URL with newlines, so changing an identity's app
    // or domain makes the next send use a different cache entry.
    static std::string token_key(const IdentityRef& identity) {
        return identity.id() + "\n" + identity.text("appId") + "\n" + identity.base_url;
    }

    // A cache hit returns without any network call.
    Result<std::string> tenant_token(const IdentityRef& identity) {
        auto key = token_key(identity);
        if (auto cached = tokens_.get(key)) return *cached;
        Json body = Json::object();
        body["app_id"] = identity.text("appId");
        body["app_secret"] = identity.text("appSecret");
        auto request = json_post(identity.base_url + "/open-apis/auth/v3/tenant_access_token/internal", body);
        request.timeout = 15s;
        request.connect_timeout = 5s;
        TRY(auto answer, platform_call(request, "Feishu", "get a tenant access token"));
        // A missing "code" defaults to -1 here, so an answer without it counts as a failure.
        if (answer.value("code", -1) != 0 || !answer.contains("tenant_access_token"))
            return make_error(fmt::format("Feishu: failed to get a tenant access token: {} (code {})",
                                          answer.value("msg", ""), answer.value("code", -1)));
        std::string token = answer["tenant_access_token"].get<std::string>();
        // The answer's "expire" value in seconds, or 7200 when it is absent, is passed to the
        // cache as the entry's lifetime.
        tokens_.put(key, token, std::chrono::seconds(answer.value("expire", 7200)));
        return token;
    }

    // Only im.message.receive_v1 events of message_type "text" become messages; every other shape
    // returns an empty optional.
    static std::optional<InboundMessage> read_message(const IdentityRef& identity, const Json& payload) {
        if (!payload.contains("header") || !payload["header"].is_object() || !payload.contains("event")) return {};
        if (payload["header"].value("event_type", "") != "im.message.receive_v1") return {};
        const Json& event = payload["event"];
        if (!event.is_object() || !event.contains("message") || !event["message"].is_object()) return {};
        const Json& message = event["message"];
        if (message.value("message_type", "") != "text") return {};
        auto content = parse_json(message.value("content", ""));
        if (!content || !content->is_object()) return {};
        InboundMessage in;
        in.channel = Channel::Feishu;
        in.identity_id = identity.id();
        in.text = strip_mentions(content->value("text", ""));
        // When the message has no message_id, the header's event_id serves as the id used for
        // dropping repeats.
        in.message_id = message.value("message_id", payload["header"].value("event_id", ""));
        if (event.contains("sender") && event["sender"].is_object() && event["sender"].contains("sender_id") &&
            event["sender"]["sender_id"].is_object())
            in.sender_id = event["sender"]["sender_id"].value("open_id", "");
        // A missing chat_type counts as "p2p". A group's peer is its chat_id, which send_text
        // recognises by the "oc_" prefix, while a direct peer is the sender's open_id.
        in.group = message.value("chat_type", "p2p") != "p2p";
        in.peer_id = in.group ? message.value("chat_id", "") : in.sender_id;
        // mentioned is true whenever the mentions array is non-empty.
        in.mentioned = message.contains("mentions") && message["mentions"].is_array() && !message["mentions"].empty();
        // A message that held nothing but mention placeholders is left with empty text and is
        // dropped here.
        if (in.peer_id.empty() || in.text.empty()) return {};
        return in;
    }

    TokenCache tokens_;
};

}  // namespace

// The adapter class is visible only in this file, so this factory is the only way to create it.
std::unique_ptr<ChannelAdapter> make_feishu_adapter() { return std::make_unique<FeishuAdapter>(); }

}  // namespace lanterna::router_program
