/*
 * Decides which messages reach the engine. find_binding chooses the binding for a channel peer.
 * admit reads an identity's enabled, dmPolicy, groupPolicy, allowlists and requireMention settings
 * to accept or refuse a message. It also chooses the working folder and says whether a new binding
 * should be recorded.
 */
#include "zudivodu-rozaza/policy.h"

namespace lanterna::router_program {
namespace {

// A missing or non-array member lets nobody in, non-string entries are skipped, and "*" matches
// everyone.
bool listed(const Json& identity, const char* member, const std::string& who) {
    auto it = identity.find(member);
    if (it == identity.end() || !it->is_array()) return false;
    for (const auto& entry : *it)
        if (entry.is_string() && (entry.get<std::string>() == who || entry.get<std::string>() == "*")) return true;
    return false;
}

Admission refuse(std::string reason) {
    Admission a;
    a.reason = std::move(reason);
    return a;
}

}  // namespace

const Binding* find_binding(const RouterConfig& config, Channel channel, const std::string& identity_id,
                            const std::string& peer_id) {
    // An exact identity match returns immediately, wherever it sits in the list. Otherwise the
    // first binding without an identity_id is the fallback, so an exact binding listed after a
    // generic one still wins.
    const Binding* any = nullptr;
    for (const auto& b : config.bindings) {
        if (b.channel != channel_name(channel) || b.peer_id != peer_id) continue;
        if (b.identity_id && *b.identity_id == identity_id) return &b;
        if (!b.identity_id && !any) any = &b;
    }
    return any;
}

Admission admit(const Json& identity, const InboundMessage& message, const Binding* binding,
                const std::string& workspace) {
    if (!identity.value("enabled", true)) return refuse("the identity is disabled");
    Admission a;
    // The folder is chosen before the policy checks. Refusals made through refuse carry an empty
    // directory.
    a.directory = binding && !binding->directory.empty() ? binding->directory : workspace;
    if (message.group) {
        std::string policy = identity.value("groupPolicy", "allowlist");
        // Any groupPolicy other than "disabled" or "allowlist" lets the group through.
        if (policy == "disabled") return refuse("group messages are disabled");
        if (policy == "allowlist" && !binding && !listed(identity, "groupAllowFrom", message.peer_id))
            return refuse("the group is not in groupAllowFrom");
        // A binding exempts a group from the allowlist but not from requireMention.
        if (identity.value("requireMention", true) && !message.mentioned)
            return refuse("the message does not mention the bot");
        a.accepted = true;
        // A group that is already bound is not bound again.
        a.bind = !binding;
        return a;
    }
    std::string policy = identity.value("dmPolicy", "open");
    // "disabled" is checked before the binding, so it turns away even bound peers, whereas
    // requireMention plays no part in direct messages.
    if (policy == "disabled") return refuse("direct messages are disabled");
    if (binding) {
        a.accepted = true;
        return a;
    }
    if (policy == "allowlist" && !listed(identity, "allowFrom", message.sender_id))
        return refuse("the sender is not in allowFrom");
    a.accepted = true;
    a.bind = true;
    return a;
}

}  // namespace lanterna::router_program
