/*
 * Router methods that list, set and delete peer bindings and send text to peers. Each one
 * validates its members first, then reads the stored config, or changes it inside a single
 * store_.update call. send resolves an identity, can record a binding through set_binding, and
 * gathers target peers, either the one given or those bound. It then sends to each peer with the
 * context cached for it, counting successes.
 */
#include <fmt/format.h>

#include <filesystem>

#include "core/clock.h"
#include "zudivodu-rozaza/policy.h"
#include "zudivodu-rozaza/router.h"
#include "zudivodu-rozaza/router_shared.h"

namespace lanterna::router_program {

// When filtering by identity, bindings with no identity are kept, since they apply to any identity
// of the channel.
Answer Router::list_bindings(const std::optional<std::string>& channel_name_filter,
                             const std::optional<std::string>& identity_id) {
    // An unknown channel name is refused before the store is read.
    if (channel_name_filter && !parse_channel(*channel_name_filter))
        return fail(400, "invalid_request",
                    fmt::format("unknown channel \"{}\" (known: feishu, dingtalk, wechat)", *channel_name_filter));
    wait_for_saved_bindings();
    auto config = store_.read();
    if (!config) return fail(500, "config_error", config.error());
    Json items = Json::array();
    for (const auto& b : config->bindings) {
        if (channel_name_filter && b.channel != *channel_name_filter) continue;
        if (identity_id && b.identity_id && *b.identity_id != *identity_id) continue;
        items.push_back(to_json(b));
    }
    Json body = Json::object();
    body["items"] = std::move(items);
    return ok_answer(std::move(body));
}

// A binding is keyed by channel, identity id (possibly none) and peer. A matching entry is
// overwritten, so repeating the call only refreshes the directory and updated_at. directory
// defaults to options_.workspace.
Answer Router::set_binding(const Json& body) {
    auto channel = channel_member(body);
    if (!channel) return bad(std::move(channel).take_error());
    auto identity_id = optional_text(body, "identityId");
    if (!identity_id) return bad(std::move(identity_id).take_error());
    auto peer = required_text(body, "peerId");
    if (!peer) return bad(std::move(peer).take_error());
    auto directory = optional_text(body, "directory");
    if (!directory) return bad(std::move(directory).take_error());
    std::string folder = directory->value_or(options_.workspace);
    // Relative paths such as "proj" are refused, and the default workspace goes through the same
    // check.
    if (!fs::path(folder).is_absolute())
        return fail(400, "invalid_request", fmt::format("`directory` must be an absolute path, not \"{}\"", folder));
    Binding binding;
    binding.channel = channel_name(*channel);
    binding.identity_id = *identity_id;
    binding.peer_id = *peer;
    binding.directory = folder;
    binding.updated_at = now_ms();
    bool unknown_identity = false;
    // The identity is checked inside the update, against the same config that is being changed.
    auto status = store_.update([&](RouterConfig& config) -> Status {
        if (binding.identity_id && !config.find_identity(*channel, *binding.identity_id)) {
            unknown_identity = true;
            // The flag lets the code below answer 404 instead of treating this error status as a
            // 500 config failure.
            return make_error("unknown identity");
        }
        bool replaced = false;
        // Every entry with the same key is replaced, not only the first.
        for (auto& b : config.bindings)
            if (b.channel == binding.channel && b.identity_id == binding.identity_id && b.peer_id == binding.peer_id) {
                b = binding;
                replaced = true;
            }
        if (!replaced) config.bindings.push_back(binding);
        return ok_status();
    });
    if (unknown_identity)
        return fail(404, "not_found",
                    fmt::format("no {} identity \"{}\"", channel_name(*channel), binding.identity_id.value_or("")));
    if (!status) return fail(500, "config_error", status.error());
    Json answer = Json::object();
    answer["ok"] = true;
    answer["item"] = to_json(binding);
    return ok_answer(std::move(answer));
}

// Without identityId, the peer's bindings under every identity of the channel are removed. With
// it, only bindings with exactly that identity are removed. Zero matches still answers ok with
// deleted 0.
Answer Router::delete_binding(const Json& query) {
    auto channel = channel_member(query);
    if (!channel) return bad(std::move(channel).take_error());
    auto peer = required_text(query, "peerId");
    if (!peer) return bad(std::move(peer).take_error());
    auto identity_id = optional_text(query, "identityId");
    if (!identity_id) return bad(std::move(identity_id).take_error());
    std::size_t removed = 0;
    auto status = store_.update([&](RouterConfig& config) -> Status {
        removed = std::erase_if(config.bindings, [&](const Binding& b) {
            return b.channel == channel_name(*channel) && b.peer_id == *peer &&
                   (!*identity_id || b.identity_id == *identity_id);
        });
        return ok_status();
    });
    if (!status) return fail(500, "config_error", status.error());
    Json answer = Json::object();
    answer["ok"] = true;
    answer["deleted"] = removed;
    return ok_answer(std::move(answer));
}

Answer Router::send(const Json& body) {
    auto channel = channel_member(body);
    if (!channel) return bad(std::move(channel).take_error());
    auto text = required_text(body, "text");
    if (!text) return bad(std::move(text).take_error());
    auto identity_id = optional_text(body, "identityId");
    if (!identity_id) return bad(std::move(identity_id).take_error());
    auto peer = optional_text(body, "peerId");
    if (!peer) return bad(std::move(peer).take_error());
    auto directory = optional_text(body, "directory");
    if (!directory) return bad(std::move(directory).take_error());
    // autoBind may be absent, null or a boolean; any other type is refused before body.value reads
    // it.
    if (body.contains("autoBind") && !body["autoBind"].is_null() && !body["autoBind"].is_boolean())
        return fail(400, "invalid_request", "`autoBind` must be a boolean");
    bool auto_bind = body.value("autoBind", false);

    wait_for_saved_bindings();
    auto config = store_.read();
    if (!config) return fail(500, "config_error", config.error());
    const Json* identity = nullptr;
    // A named identity must exist. Otherwise the channel's first enabled identity is used, and an
    // identity with no "enabled" member counts as enabled.
    if (*identity_id) {
        identity = config->find_identity(*channel, **identity_id);
        if (!identity)
            return fail(404, "not_found", fmt::format("no {} identity \"{}\"", channel_name(*channel), **identity_id));
    } else {
        for (const auto& candidate : config->identity_list(*channel))
            if (candidate.value("enabled", true)) {
                identity = &candidate;
                break;
            }
        if (!identity)
            return fail(400, "invalid_request",
                        fmt::format("no enabled {} identity is configured", channel_name(*channel)));
    }
    Json identity_copy = *identity;
    // An identity without "id" gives the empty string here.
    std::string id = identity_copy.value("id", "");
    std::vector<std::string> targets;
    if (*peer) {
        targets.push_back(**peer);
        // autoBind only applies when a peer is given. The binding is saved before anything is
        // sent, and a failed save ends the call with set_binding's answer.
        if (auto_bind) {
            Json bind_body = Json::object();
            bind_body["channel"] = channel_name(*channel);
            bind_body["identityId"] = id;
            bind_body["peerId"] = **peer;
            if (*directory) bind_body["directory"] = **directory;
            auto bound = set_binding(bind_body);
            if (bound.status != 200) return bound;
        }
    } else {
        // Without a peer, the targets are the peers of this channel's bindings that belong to this
        // identity or to none, narrowed to directory when one is given.
        for (const auto& b : config->bindings) {
            if (b.channel != channel_name(*channel) || (b.identity_id && *b.identity_id != id)) continue;
            if (*directory && b.directory != **directory) continue;
            targets.push_back(b.peer_id);
        }
    }
    std::string base = base_url(*config, *channel, identity_copy);
    std::size_t sent = 0;
    std::string reason;
    for (const auto& target : targets) {
        std::string context;
        {
            // The lock covers only the context lookup; sending happens outside it.
            std::lock_guard lock(mutex_);
            if (auto it = contexts_.find(peer_key(*channel, id, target)); it != contexts_.end()) context = it->second;
        }
        // A failed send is recorded, and the first failure's message becomes the reason. The loop
        // still tries the remaining targets.
        auto status = send_chunks(*channel, identity_copy, base, target, *text, context);
        if (status) {
            ++sent;
        } else {
            record_error(*channel, status.error());
            if (reason.empty()) reason = status.error();
        }
    }
    // With no targets, nothing was attempted, and the reason tells the caller to give peerId.
    if (targets.empty())
        reason = *directory ? fmt::format("no peer is bound to {}; give peerId", **directory)
                            : std::string("no peer is bound; give peerId");
    Json answer = Json::object();
    // ok needs at least one target and every send to succeed. Example: 3 targets with 2 sent gives
    // ok false, attempted 3, sent 2, all inside an ok_answer.
    answer["ok"] = !targets.empty() && sent == targets.size();
    answer["channel"] = channel_name(*channel);
    answer["identityId"] = id;
    answer["attempted"] = targets.size();
    answer["sent"] = sent;
    if (!reason.empty()) answer["reason"] = reason;
    return ok_answer(std::move(answer));
}

}  // namespace lanterna::router_program
