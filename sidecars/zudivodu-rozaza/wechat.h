#pragma once
// WeChat through its bot API: a QR sign-in gives a bot token; messages arrive by long polling and go out one call
// each, answering with the context token of the message they reply to.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "zudivodu-rozaza/channel.h"

namespace lanterna::router_program {

inline constexpr const char* kWeChatDefaultBase = "https://ilinkai.weixin.qq.com";

struct QrCode {
    std::string qrcode;  // the code to poll
    std::string image;   // what the user scans (an image URL or data)
};

struct QrStatus {
    std::string status;  // "wait", "scaned", "confirmed", "expired"
    std::string bot_token;
    std::string account_id;
    std::string user_id;
    std::string base_url;  // where the signed-in bot's calls go, when the platform names one
};

struct Updates {
    std::vector<InboundMessage> messages;
    std::string cursor;
};

class WeChatAdapter final : public ChannelAdapter {
public:
    Channel channel() const override { return Channel::WeChat; }
    std::size_t text_limit() const override { return 2000; }
    std::string default_base_url(const Json&) const override { return kWeChatDefaultBase; }
    Status send_text(const IdentityRef& identity, const std::string& peer_id, const std::string& text,
                     const std::string& context) override;

    Result<QrCode> fetch_qrcode(const std::string& base_url);
    // One status poll; the platform holds it open for a while when nothing changes.
    Result<QrStatus> qrcode_status(const std::string& base_url, const std::string& qrcode,
                                   std::chrono::milliseconds timeout);
    // One long poll for new messages after `cursor`.
    Result<Updates> get_updates(const IdentityRef& identity, const std::string& cursor,
                                std::chrono::milliseconds timeout);
};

}  // namespace lanterna::router_program
