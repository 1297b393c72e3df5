/*
 * Connects the router to DingTalk robots: it sends replies through the robot message API using an
 * OAuth access token, and turns signed callbacks into InboundMessages. send_text first gets a
 * token from access_token, which reuses the adapter's TokenCache or fetches a new token. When a
 * send fails, the cached token is dropped so the next send fetches a fresh one. receive checks the
 * secret, headers, signature and time in that order before reading the body. It returns a replay
 * key because the signature does not cover the message.
 */
#include <fmt/format.h>

#include <charconv>

#include "core/clock.h"
#include "core/text.h"
#include "zudivodu-rozaza/adapters.h"
#include "zudivodu-rozaza/signing.h"

namespace lanterna::router_program {
namespace {

using namespace std::chrono_literals;

// DingTalk robot text messages are capped near 5000 bytes of content; a margin for multi-byte text.
constexpr std::size_t kDingTalkTextLimit = 1600;

class DingTalkAdapter final : public ChannelAdapter {
public:
    Channel channel() const override { return Channel::DingTalk; }
    std::size_t text_limit() const override { return kDingTalkTextLimit; }
    std::string default_base_url(const Json&) const override { return "https://api.dingtalk.com"; }

    // Direct and group messages go to different endpoints with different body shapes. In both
    // cases the text travels as a JSON string inside msgParam, not as a nested object.
    Status send_text(const IdentityRef& identity, const std::string& peer_id, const std::string& text,
                     const std::string&) override {
        TRY(auto token, access_token(identity));
        std::string robot = identity.text("robotCode");
        // When the identity has no robotCode, its clientId is used as the robot code.
        if (robot.empty()) robot = identity.text("clientId");
        std::string type = identity.text("messageType");
        // Cards need a template the router does not fill; they fall back to markdown, which renders the same text.
        bool markdown = type == "markdown" || type == "card";
        Json param = Json::object();
        if (markdown) {
            param["title"] = "opencode";
            param["text"] = text;
        } else {
            param["content"] = text;
        }
        Json body = Json::object();
        body["robotCode"] = robot;
        // Group conversations have "cid" ids; everyone else is a staff id.
        bool group = starts_with(peer_id, "cid");
        std::string path;
        if (group) {
            body["openConversationId"] = peer_id;
            path = "/v1.0/robot/groupMessages/send";
        } else {
            body["userIds"] = Json::array({peer_id});
            path = "/v1.0/robot/oToMessages/batchSend";
        }
        body["msgKey"] = markdown ? "sampleMarkdown" : "sampleText";
        body["msgParam"] = to_compact_json(param);
        auto request = json_post(identity.base_url + path, body);
        request.headers.emplace_back("x-acs-dingtalk-access-token", token);
        request.timeout = 15s;
        request.connect_timeout = 5s;
        auto answer = platform_call(request, "DingTalk", "send a message");
        // Any failure drops the cached token, so a token that stopped working is fetched again on
        // the next send. Other kinds of failure cost one extra token call.
        if (!answer) {
            tokens_.drop(token_key(identity));
            return std::move(answer).take_error();
        }
        // An answer that otherwise succeeds but lists invalid staff ids is still reported as a
        // failed send.
        if (answer->contains("invalidStaffIdList") && (*answer)["invalidStaffIdList"].is_array() &&
            !(*answer)["invalidStaffIdList"].empty())
            return make_error(fmt::format("DingTalk: failed to send a message: unknown staff id {}", peer_id));
        return ok_status();
    }

    // The order of checks matters. Requests without a secret, without the two headers or with a
    // non-numeric timestamp are refused before any signature work. The signature is checked before
    // the time, and the body is parsed only after both pass.
    CallbackResult receive(const IdentityRef& identity, const net::Request& request) override {
        std::string secret = identity.text("clientSecret");
        std::string timestamp(request.header("timestamp"));
        std::string sign(request.header("sign"));
        if (secret.empty()) return refuse_callback(401, "unauthorized", "this DingTalk identity has no client secret");
        if (timestamp.empty() || sign.empty())
            return refuse_callback(401, "unauthorized", "the callback carries no timestamp and sign headers");
        auto ts = parse_callback_time(timestamp);
        if (!ts) return refuse_callback(401, "unauthorized", "the callback's timestamp is not a number");
        // The comparison runs whatever the timestamp, so a refusal takes as long for a stale call as a forged one.
        bool matches = constant_time_equal(sign, dingtalk_signature(timestamp, secret));
        if (!matches) return refuse_callback(401, "unauthorized", "the callback signature does not match");
        if (!fresh_callback_time(*ts))
            return refuse_callback(401, "unauthorized", "the callback's timestamp is too far from now");
        auto payload = parse_json(request.body);
        if (!payload || !payload->is_object())
            return refuse_callback(400, "invalid_request", "the callback body is not a JSON object");
        // A valid callback with no usable text message still gets a 200 with no messages. Only a
        // text message that lacks a msgId is refused.
        CallbackResult result;
        if (auto message = read_message(identity, *payload)) {
            if (message->message_id.empty())
                return refuse_callback(400, "invalid_request", "the callback's message has no msgId");
            result.messages.push_back(std::move(*message));
        }
        // The signature covers only the time, not the message: one signature, one callback.
        result.replay_key = timestamp + " " + sign;
        return result;
    }

private:
    // The key joins the id, clientId and base URL with newlines, so it changes whenever any of
    // them changes, and an edited identity never reuses the old token.
    static std::string token_key(const IdentityRef& identity) {
        return identity.id() + "\n" + identity.text("clientId") + "\n" + identity.base_url;
    }

    // When the answer has no expireIn, the token is cached for 7200 seconds; TokenCache decides
    // when it counts as expired.
    Result<std::string> access_token(const IdentityRef& identity) {
        auto key = token_key(identity);
        if (auto cached = tokens_.get(key)) return *cached;
        Json body = Json::object();
        body["appKey"] = identity.text("clientId");
        body["appSecret"] = identity.text("clientSecret");
        auto request = json_post(identity.base_url + "/v1.0/oauth2/accessToken", body);
        request.timeout = 15s;
        request.connect_timeout = 5s;
        TRY(auto answer, platform_call(request, "DingTalk", "get an access token"));
        if (!answer.contains("accessToken") || !answer["accessToken"].is_string())
            return make_error("DingTalk: failed to get an access token: the answer has no accessToken");
        std::string token = answer["accessToken"].get<std::string>();
        tokens_.put(key, token, std::chrono::seconds(answer.value("expireIn", 7200)));
        return token;
    }

    // Only text messages are read. The sender is senderStaffId if present, else senderId. A
    // conversationType of "2" marks a group, whose conversationId becomes the peer, and a missing
    // conversationType counts as a direct message. Messages with no peer, or whose text trims to
    // empty, are dropped.
    static std::optional<InboundMessage> read_message(const IdentityRef& identity, const Json& payload) {
        if (payload.value("msgtype", "") != "text" || !payload.contains("text") || !payload["text"].is_object())
            return {};
        InboundMessage in;
        in.channel = Channel::DingTalk;
        in.identity_id = identity.id();
        in.text = trim(payload["text"].value("content", ""));
        in.message_id = payload.value("msgId", "");
        in.sender_id = payload.value("senderStaffId", payload.value("senderId", ""));
        in.group = payload.value("conversationType", "1") == "2";
        in.peer_id = in.group ? payload.value("conversationId", "") : in.sender_id;
        // DingTalk hands a robot only the group messages that mention it.
        in.mentioned = in.group ? payload.value("isInAtList", true) : false;
        if (in.peer_id.empty() || in.text.empty()) return {};
        return in;
    }

    TokenCache tokens_;
};

}  // namespace

// Each adapter made here has its own TokenCache, so cached tokens are shared only by calls through
// the same adapter.
std::unique_ptr<ChannelAdapter> make_dingtalk_adapter() { return std::make_unique<DingTalkAdapter>(); }

}  // namespace lanterna::router_program
