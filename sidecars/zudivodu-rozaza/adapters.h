#pragma once
// The three platforms the router speaks.
#include <memory>

#include "zudivodu-rozaza/channel.h"

namespace lanterna::router_program {

// Feishu / Lark open platform: tenant token, im/v1 messages, event callbacks (verification token, or the encrypt
// key's signature and encrypted bodies).
std::unique_ptr<ChannelAdapter> make_feishu_adapter();
// DingTalk: OAuth2 access token, robot one-to-one and group messages, robot callbacks signed with the app secret.
std::unique_ptr<ChannelAdapter> make_dingtalk_adapter();

}  // namespace lanterna::router_program
