/*
 * Talks to WeChat's bot HTTP API: it fetches a sign-in QR code, waits on its status, long-polls
 * for new messages with a cursor, and sends text replies. Each call adds the bot headers, goes
 * through platform_call, and then through check_ret, which turns a nonzero `ret` into an error.
 * get_updates turns the platform's message records into InboundMessage values, and the cursor it
 * returns is what the next call must pass to move on.
 */
#include "zudivodu-rozaza/wechat.h"

#include <fmt/format.h>

#include <random>

#include "common/engine.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"
#include "zudivodu-rozaza/signing.h"

namespace lanterna::router_program {
namespace {

using namespace std::chrono_literals;

Json base_info() {
    Json info = Json::object();
    info["channel_version"] = "1.0";
    return info;
}

void add_bot_headers(HttpRequest& request, const std::string& token) {
    // The platform wants a random client number per call, Base64 of its decimal text.
    std::random_device device;
    request.headers.emplace_back("AuthorizationType", "ilink_bot_token");
    // A new std::random_device for each request gives the number; its decimal text, such as
    // "12345", is Base64 encoded.
    request.headers.emplace_back("X-WECHAT-UIN", base64_encode(std::to_string(device())));
    // Sign-in calls pass an empty token and so send no Authorization header.
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
}

Status check_ret(const Json& answer, std::string_view what) {
    if (!answer.is_object()) return make_error(fmt::format("WeChat: failed to {}: the answer is not an object", what));
    // A missing `ret` counts as success. The error text prefers `errmsg`, then `msg`, then
    // "refused".
    int ret = answer.value("ret", 0);
    if (ret != 0)
        return make_error(fmt::format("WeChat: failed to {}: {} (ret {})", what,
                                      answer.value("errmsg", answer.value("msg", "refused")), ret));
    return ok_status();
}

std::string string_member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    // Numeric ids come back as their JSON text, so 123 and "123" give the same string.
    if (it->is_number()) return it->dump();
    return "";
}

}  // namespace

Status WeChatAdapter::send_text(const IdentityRef& identity, const std::string& peer_id, const std::string& text,
                                const std::string& context) {
    Json item = Json::object();
    item["type"] = 1;
    item["text_item"] = Json::object({{"text", text}});
    Json msg = Json::object();
    msg["from_user_id"] = "";
    msg["to_user_id"] = peer_id;
    // Each send gets a new UUID, so sending the same text twice makes two separate messages.
    msg["client_id"] = uuid_v4();
    msg["message_type"] = 2;   // from the bot
    msg["message_state"] = 2;  // complete, not a draft being streamed
    // The peer's context token is sent only when one is known.
    if (!context.empty()) msg["context_token"] = context;
    msg["item_list"] = Json::array({item});
    Json body = Json::object();
    body["msg"] = std::move(msg);
    body["base_info"] = base_info();
    auto request = json_post(identity.base_url + "/ilink/bot/sendmessage", body);
    add_bot_headers(request, identity.text("botToken"));
    request.timeout = 15s;
    request.connect_timeout = 5s;
    TRY(auto answer, platform_call(request, "WeChat", "send a message"));
    return check_ret(answer, "send a message");
}

Result<QrCode> WeChatAdapter::fetch_qrcode(const std::string& base_url) {
    auto request = json_get(base_url + "/ilink/bot/get_bot_qrcode?bot_type=3");
    add_bot_headers(request, "");
    request.timeout = 15s;
    request.connect_timeout = 5s;
    TRY(auto answer, platform_call(request, "WeChat", "get a sign-in QR code"));
    TRY_STATUS(check_ret(answer, "get a sign-in QR code"));
    QrCode code;
    code.qrcode = string_member(answer, "qrcode");
    code.image = string_member(answer, "qrcode_img_content");
    // The image may be missing, but without the code itself the sign-in status cannot be read.
    if (code.qrcode.empty()) return make_error("WeChat: failed to get a sign-in QR code: the answer has no qrcode");
    return code;
}

Result<QrStatus> WeChatAdapter::qrcode_status(const std::string& base_url, const std::string& qrcode,
                                              std::chrono::milliseconds timeout) {
    auto request = json_get(base_url + "/ilink/bot/get_qrcode_status?qrcode=" + percent_encode(qrcode));
    add_bot_headers(request, "");
    // The HTTP limit is the caller's wait plus five seconds, so an answer held open for the whole
    // wait still arrives.
    request.timeout = timeout + 5s;
    request.connect_timeout = 5s;
    TRY(auto answer, platform_call(request, "WeChat", "read the sign-in status"));
    TRY_STATUS(check_ret(answer, "read the sign-in status"));
    QrStatus status;
    status.status = string_member(answer, "status");
    status.bot_token = string_member(answer, "bot_token");
    status.account_id = string_member(answer, "ilink_bot_id");
    status.user_id = string_member(answer, "ilink_user_id");
    // Fields are copied as given and are empty when absent; deciding what the status means is left
    // to the caller.
    status.base_url = trim(string_member(answer, "baseurl"));
    return status;
}

Result<Updates> WeChatAdapter::get_updates(const IdentityRef& identity, const std::string& cursor,
                                           std::chrono::milliseconds timeout) {
    Json body = Json::object();
    body["get_updates_buf"] = cursor;
    body["base_info"] = base_info();
    auto request = json_post(identity.base_url + "/ilink/bot/getupdates", body);
    add_bot_headers(request, identity.text("botToken"));
    request.timeout = timeout + 5s;
    request.connect_timeout = 5s;
    TRY(auto answer, platform_call(request, "WeChat", "read new messages"));
    TRY_STATUS(check_ret(answer, "read new messages"));
    Updates updates;
    // An answer without `get_updates_buf` keeps the old cursor, so the next poll asks from the
    // same place.
    updates.cursor = answer.contains("get_updates_buf") ? string_member(answer, "get_updates_buf") : cursor;
    if (!answer.contains("msgs") || !answer["msgs"].is_array()) return updates;
    for (const auto& m : answer["msgs"]) {
        // A record with no message_type is taken as type 1.
        if (!m.is_object() || m.value("message_type", 1) != 1) continue;  // 2: the bot's own messages
        std::string text;
        if (m.contains("item_list") && m["item_list"].is_array()) {
            for (const auto& item : m["item_list"]) {
                // Only type 1 items that have a text_item count, and their texts are joined with
                // newlines: items "hi" and "there" give "hi\nthere".
                if (!item.is_object() || item.value("type", 0) != 1 || !item.contains("text_item")) continue;
                if (!text.empty()) text += "\n";
                text += item["text_item"].value("text", "");
            }
        }
        InboundMessage in;
        in.channel = Channel::WeChat;
        in.identity_id = identity.id();
        in.sender_id = string_member(m, "from_user_id");
        std::string group = string_member(m, "group_id");
        in.group = !group.empty();
        // In a group the conversation is the group, so the peer is the group id, while sender_id
        // still names the person who wrote.
        in.peer_id = in.group ? group : in.sender_id;
        in.mentioned = in.group;  // group messages reach the bot when it is addressed
        in.text = trim(text);
        in.context = string_member(m, "context_token");
        in.message_id = string_member(m, "message_id");
        // With no message_id, the client_id is used as the id.
        if (in.message_id.empty()) in.message_id = string_member(m, "client_id");
        // Records with no peer or no text, such as ones holding only non-text items, are dropped,
        // but the cursor still moves past them.
        if (in.peer_id.empty() || in.text.empty()) continue;
        updates.messages.push_back(std::move(in));
    }
    return updates;
}

}  // namespace lanterna::router_program
