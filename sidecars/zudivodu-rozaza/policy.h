#pragma once
// Who may talk to the engine through an identity, and in which folder.
#include <optional>
#include <string>

#include "core/json.h"
#include "zudivodu-rozaza/channel.h"
#include "zudivodu-rozaza/config.h"

namespace lanterna::router_program {

struct Admission {
    bool accepted = false;
    bool bind = false;      // an unbound peer let in by the policy gets a binding to the workspace folder
    std::string directory;  // where the engine works for this peer
    std::string reason;     // why a message was refused or ignored
};

// A binding for exactly this identity wins over one for any identity of the channel.
const Binding* find_binding(const RouterConfig& config, Channel channel, const std::string& identity_id,
                            const std::string& peer_id);

// Direct messages: a bound peer is in; otherwise dmPolicy "open" (the default) lets anyone in, "allowlist" only
// the senders in allowFrom ("*" for all), "disabled" nobody. Groups: groupPolicy "allowlist" (the default) needs the
// chat in groupAllowFrom or a binding, "open" takes every group, "disabled" none; with requireMention (the default)
// only messages that mention the bot count.
Admission admit(const Json& identity, const InboundMessage& message, const Binding* binding,
                const std::string& workspace);

}  // namespace lanterna::router_program
