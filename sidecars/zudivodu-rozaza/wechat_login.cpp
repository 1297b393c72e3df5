/*
 * Runs the router's WeChat QR sign-in and the long-poll threads of signed-in WeChat identities.
 * wechat_login_start fetches a QR code and records a pending Login under a fresh session key in
 * logins_, guarded by mutex_. wechat_login_wait then polls that code's status until it is
 * confirmed, expires or the caller's deadline passes; on confirmation it writes the bot token into
 * the stored config and calls sync_pollers. sync_pollers matches the running pollers against the
 * config's enabled, token-bearing identities, retiring stale ones and starting a poll_wechat
 * thread for each new one. poll_wake_ is notified there, so sleeping pollers wake at once.
 */
#include <fmt/format.h>

#include <algorithm>

#include "core/clock.h"
#include "core/crypto.h"
#include "zudivodu-rozaza/router.h"
#include "zudivodu-rozaza/router_shared.h"

namespace lanterna::router_program {

// Validates `id` and `force`, picks the target identity and returns early when it already holds a
// token; otherwise it fetches a QR code and opens an eight-minute pending sign-in.
Answer Router::wechat_login_start(const Json& body) {
    auto id = optional_text(body, "id");
    if (!id) return bad(std::move(id).take_error());
    if (*id && !valid_identity_id(**id))
        return fail(400, "invalid_request", "`id` may hold only letters, digits, '-', '_' and '.' (at most 64)");
    // `force` may be absent, null or a boolean; anything else is refused before the config is
    // read.
    if (body.contains("force") && !body["force"].is_null() && !body["force"].is_boolean())
        return fail(400, "invalid_request", "`force` must be a boolean");
    bool force = body.value("force", false);
    auto config = store_.read();
    if (!config) return fail(500, "config_error", config.error());
    std::string target = id->value_or("");
    if (target.empty()) {
        // Without an id the sign-in renews the only WeChat identity, or makes the first one.
        const auto& list = config->identity_list(Channel::WeChat);
        // Example: with one stored WeChat identity "home", target is "home"; with zero or two, a
        // new id comes from new_identity_id.
        target = list.size() == 1 ? list[0].value("id", "") : new_identity_id(*config, Channel::WeChat);
    }
    const Json* existing = config->find_identity(Channel::WeChat, target);
    // An identity counts as connected when its stored botToken is non-empty; `force` skips this
    // and signs in again over it.
    if (existing && !member_text(*existing, "botToken").empty() && !force) {
        Json answer = Json::object();
        answer["ok"] = true;
        answer["id"] = target;
        // A null sessionKey tells the caller there is no sign-in to wait on.
        answer["sessionKey"] = nullptr;
        answer["connected"] = true;
        answer["message"] = "this WeChat identity is already connected; sign in again with force";
        return ok_answer(std::move(answer));
    }
    Json empty = Json::object();
    // base_url gets an empty object when no identity is stored yet under this id.
    std::string base = base_url(*config, Channel::WeChat, existing ? *existing : empty);
    auto code = wechat_->fetch_qrcode(base);
    if (!code) {
        record_error(Channel::WeChat, code.error());
        return fail(502, "platform_error", code.error());
    }
    // The random key is the only handle wechat_login_wait accepts; the Login holds the id, QR code
    // and base URL it needs.
    std::string key = uuid_v4();
    auto expires = std::chrono::steady_clock::now() + 8min;
    {
        std::lock_guard lock(mutex_);
        // Expired pending sign-ins are pruned each time a new one starts, so abandoned sessions do
        // not pile up.
        for (auto it = logins_.begin(); it != logins_.end();)
            it = it->second.expires < std::chrono::steady_clock::now() ? logins_.erase(it) : std::next(it);
        logins_[key] = Login{target, code->qrcode, base, expires};
    }
    Json answer = Json::object();
    answer["ok"] = true;
    answer["id"] = target;
    answer["sessionKey"] = key;
    answer["connected"] = false;
    // `qrcode` carries the image when the platform sent one, else the raw code; `qrcodeUrl` is
    // null in that second case.
    answer["qrcode"] = code->image.empty() ? code->qrcode : code->image;
    answer["qrcodeUrl"] = code->image.empty() ? Json(nullptr) : Json(code->image);
    // Wall-clock milliseconds for the client, matching the eight-minute steady-clock expiry stored
    // above.
    answer["expiresAt"] = now_ms() + 8 * 60 * 1000;
    answer["message"] = "scan the QR code with WeChat";
    return ok_answer(std::move(answer));
}

// Polls the QR status until confirmed, expired, stopped or out of time, and reports the last
// status seen.
Answer Router::wechat_login_wait(const Json& body) {
    auto key = required_text(body, "sessionKey");
    if (!key) return bad(std::move(key).take_error());
    std::int64_t timeout_ms = 15000;
    if (body.contains("timeoutMs") && !body["timeoutMs"].is_null()) {
        if (!body["timeoutMs"].is_number()) return fail(400, "invalid_request", "`timeoutMs` must be a number");
        // Example: 500 becomes 1000 and 300000 becomes 120000; without `timeoutMs` the wait is
        // 15000 ms.
        timeout_ms = std::clamp<std::int64_t>(body["timeoutMs"].get<std::int64_t>(), 1000, 120000);
    }
    Login login;
    {
        std::lock_guard lock(mutex_);
        auto it = logins_.find(*key);
        if (it == logins_.end())
            return fail(404, "not_found", "no WeChat sign-in with this sessionKey (it may have expired)");
        // Copied under the lock so the slow status polls below run without holding mutex_.
        login = it->second;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string last = "wait";
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        auto started = std::chrono::steady_clock::now();
        auto status =
            wechat_->qrcode_status(login.base_url, login.qrcode, std::min<std::chrono::milliseconds>(left, 30s));
        if (!status) {
            // The platform holding the poll past our own limit is no failure, only no news.
            if (std::chrono::steady_clock::now() >= deadline) break;
            record_error(Channel::WeChat, status.error());
            return fail(502, "platform_error", status.error());
        }
        last = status->status;
        if (last == "confirmed") {
            if (status->bot_token.empty())
                return fail(502, "platform_error", "WeChat: the sign-in was confirmed without a bot token");
            Json saved;
            // Merges into any stored entry of this id, so fields such as `enabled` survive while
            // the token, account, user and base URL are replaced.
            auto stored = store_.update([&](RouterConfig& config) -> Status {
                auto& list = config.identity_list(Channel::WeChat);
                Json identity = Json::object();
                for (const auto& entry : list)
                    if (entry.value("id", "") == login.id) identity = entry;
                identity["id"] = login.id;
                identity["botToken"] = status->bot_token;
                identity["accountId"] = status->account_id;
                identity["userId"] = status->user_id;
                // A base URL named by the platform wins over the one the QR code was fetched from.
                identity["baseUrl"] = status->base_url.empty() ? login.base_url : status->base_url;
                identity["connectedAt"] = now_ms();
                // An identity that was disabled stays disabled; only a new one starts enabled.
                if (!identity.contains("enabled")) identity["enabled"] = true;
                bool replaced = false;
                // Every entry with this id is overwritten; the identity is appended only when none
                // matched.
                for (auto& entry : list)
                    if (entry.value("id", "") == login.id) {
                        entry = identity;
                        replaced = true;
                    }
                if (!replaced) list.push_back(identity);
                saved = identity;
                return ok_status();
            });
            if (!stored) return fail(500, "config_error", stored.error());
            {
                std::lock_guard lock(mutex_);
                // The session is dropped only after the config is stored, so a failed store leaves
                // it open for another wait.
                logins_.erase(*key);
            }
            // Starts a poller for the newly connected identity.
            sync_pollers();
            Json answer = Json::object();
            answer["ok"] = true;
            answer["connected"] = true;
            answer["status"] = "confirmed";
            answer["id"] = login.id;
            answer["message"] = "WeChat connected";
            answer["item"] = public_item(Channel::WeChat, saved);
            return ok_answer(std::move(answer));
        }
        // An expired code ends the session; the caller must start a new sign-in.
        if (last == "expired") {
            std::lock_guard lock(mutex_);
            logins_.erase(*key);
            Json answer = Json::object();
            answer["ok"] = true;
            answer["connected"] = false;
            answer["status"] = "expired";
            answer["id"] = login.id;
            answer["message"] = "the QR code expired; start the sign-in again";
            return ok_answer(std::move(answer));
        }
        {
            std::unique_lock lock(mutex_);
            // During shutdown the loop stops and answers with the last status seen.
            if (stopping_) break;
            // A quick "no news" answer is polled again after a pause; a held poll goes again at once.
            if (std::chrono::steady_clock::now() - started < 1s)
                poll_wake_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 1s),
                                      [&] { return stopping_; });
        }
    }
    Json answer = Json::object();
    answer["ok"] = true;
    answer["connected"] = false;
    answer["status"] = last;
    answer["id"] = login.id;
    // "scaned" is the status spelling compared above, so it must match exactly.
    answer["message"] = last == "scaned" ? "scanned; confirm the sign-in on the phone" : "still waiting for the scan";
    return ok_answer(std::move(answer));
}

// Brings the running pollers in line with the config.
void Router::sync_pollers() {
    auto config = store_.read();
    if (!config) return;
    // Wanted ids: identities with `enabled` missing or true and a non-empty botToken.
    std::set<std::string> wanted;
    for (const auto& identity : config->identity_list(Channel::WeChat))
        if (identity.value("enabled", true) && !member_text(identity, "botToken").empty())
            wanted.insert(identity.value("id", ""));
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    for (auto it = pollers_.begin(); it != pollers_.end();) {
        // A dead poller is retired even when still wanted; the loop below then starts a fresh one
        // for its id.
        if (!wanted.count(it->first) || !it->second->alive) {
            it->second->stop = true;
            // It ends at its next poll; `stop` joins it.
            retired_.push_back(std::move(it->second));
            it = pollers_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& id : wanted) {
        if (pollers_.count(id)) continue;
        auto poller = std::make_unique<Poller>();
        Poller* raw = poller.get();
        // `raw` stays valid because the Poller lives on the heap, owned first by pollers_ and
        // later by retired_.
        raw->thread = std::thread([this, id, raw] { poll_wechat(id, *raw); });
        pollers_[id] = std::move(poller);
    }
    poll_wake_.notify_all();
}

// Long-polls one identity, rereading the config each round, and hands every received message to
// deliver.
void Router::poll_wechat(const std::string& identity_id, Poller& poller) {
    std::string cursor;
    // After failures the wait doubles: 1, 2, 4, 8, 16, then 30 s at most; any success resets it to
    // 1 s.
    auto backoff = 1s;
    while (!poller.stop) {
        auto config = store_.read();
        if (!config) break;
        const Json* found = config->find_identity(Channel::WeChat, identity_id);
        // The thread ends once its identity is removed or disabled or its token is cleared.
        if (!found || !found->value("enabled", true) || member_text(*found, "botToken").empty()) break;
        Json identity = *found;
        IdentityRef ref{identity, base_url(*config, Channel::WeChat, identity)};
        auto updates = wechat_->get_updates(ref, cursor, options_.wechat_poll);
        // Checked again after the long poll so a retired poller delivers nothing it received.
        if (poller.stop) break;
        if (!updates) {
            record_error(Channel::WeChat, updates.error());
            std::unique_lock lock(mutex_);
            poll_wake_.wait_for(lock, backoff, [&] { return poller.stop.load(); });
            backoff = std::min<std::chrono::seconds>(backoff * 2, 30s);
            continue;
        }
        backoff = 1s;
        // The cursor lives only in this thread; a replacement poller starts again from an empty
        // one.
        cursor = updates->cursor;
        for (auto& message : updates->messages) deliver(std::move(message));
    }
    // Clearing `alive` lets the next sync_pollers retire this poller and start a new one.
    poller.alive = false;
}

}  // namespace lanterna::router_program
