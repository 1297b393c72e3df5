/*
 * Handles listing, saving and deleting a channel's identities in the config store. Save and delete
 * change the config inside store_.update closures. A closure can only return a Status, so the HTTP
 * answer for a refusal, the saved item and the found flag are carried out through captured
 * variables. Every returned item goes through public_item, which adds a running flag. After any
 * change to a WeChat identity, sync_pollers is called so the running pollers follow the config.
 */
#include <fmt/format.h>

#include "core/clock.h"
#include "zudivodu-rozaza/router.h"
#include "zudivodu-rozaza/router_shared.h"

namespace lanterna::router_program {

Answer Router::list_identities(Channel channel) {
    auto config = store_.read();
    if (!config) return fail(500, "config_error", config.error());
    Json items = Json::array();
    for (const auto& identity : config->identity_list(channel)) items.push_back(public_item(channel, identity));
    Json body = Json::object();
    body["items"] = std::move(items);
    return ok_answer(std::move(body));
}

Answer Router::save_identity(Channel channel, const Json& body) {
    // The result is wrapped twice: the outer Result fails on a bad "id" value, and the inner
    // optional is empty when no id was given.
    auto id = optional_text(body, "id");
    if (!id) return bad(std::move(id).take_error());
    if (*id && !valid_identity_id(**id))
        return fail(400, "invalid_request", "`id` may hold only letters, digits, '-', '_' and '.' (at most 64)");
    // A WeChat save can only edit an identity that already exists. Both a missing id here and an
    // unknown id inside the update are refused.
    if (channel == Channel::WeChat && !*id)
        return fail(400, "invalid_request", "`id` is required: WeChat identities come from the QR sign-in");
    Json saved;
    Answer refusal;
    bool refused = false;
    // An id that names no stored identity creates one under that id, except on WeChat. No id at
    // all gets a generated one.
    auto status = store_.update([&](RouterConfig& config) -> Status {
        std::string target = id->value_or("");
        const Json* existing = target.empty() ? nullptr : config.find_identity(channel, target);
        if (channel == Channel::WeChat && !existing) {
            refusal = fail(404, "not_found", fmt::format("no wechat identity \"{}\"", target));
            refused = true;
            // The error only makes update report failure. The refused flag is what lets the caller
            // send the prepared refusal instead of a 500.
            return make_error("refused");
        }
        auto identity = identity_from_body(channel, body, existing);
        if (!identity) {
            refusal = bad(std::move(identity).take_error());
            refused = true;
            return make_error("refused");
        }
        if (target.empty()) target = new_identity_id(config, channel);
        (*identity)["id"] = target;
        auto& list = config.identity_list(channel);
        bool replaced = false;
        // Every entry with the target id is overwritten, so duplicate ids all receive the new
        // identity.
        for (auto& entry : list)
            if (entry.value("id", "") == target) {
                entry = *identity;
                replaced = true;
            }
        if (!replaced) list.push_back(*identity);
        // The saved copy lives outside the closure so the answer can be built after update
        // returns.
        saved = *identity;
        return ok_status();
    });
    if (refused) return refusal;
    if (!status) return fail(500, "config_error", status.error());
    if (channel == Channel::WeChat) sync_pollers();
    Json answer = Json::object();
    answer["ok"] = true;
    answer["item"] = public_item(channel, saved);
    return ok_answer(std::move(answer));
}

Answer Router::delete_identity(Channel channel, const std::string& id) {
    bool found = false;
    // Every entry with a matching id is removed, including duplicates. found is set before the
    // error, so a missing id gives the 404 below rather than a config_error.
    auto status = store_.update([&](RouterConfig& config) -> Status {
        auto& list = config.identity_list(channel);
        Json kept = Json::array();
        for (const auto& entry : list) {
            if (entry.value("id", "") == id)
                found = true;
            else
                kept.push_back(entry);
        }
        if (!found) return make_error("not found");
        list = std::move(kept);
        // Bindings that named this identity go with it.
        std::erase_if(config.bindings, [&](const Binding& b) {
            // Bindings without an identity_id apply to any identity of the channel, so they are
            // kept.
            return b.channel == channel_name(channel) && b.identity_id && *b.identity_id == id;
        });
        return ok_status();
    });
    if (!found) return fail(404, "not_found", fmt::format("no {} identity \"{}\"", channel_name(channel), id));
    if (!status) return fail(500, "config_error", status.error());
    if (channel == Channel::WeChat) sync_pollers();
    Json answer = Json::object();
    answer["ok"] = true;
    answer["deleted"] = id;
    return ok_answer(std::move(answer));
}

}  // namespace lanterna::router_program
