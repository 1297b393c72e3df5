/*
 * Router joins the config store, the Feishu, DingTalk and WeChat adapters, the engine client and a
 * persisted set of seen keys. receive_callback lets an adapter verify a callback, then passes its
 * messages to deliver. deliver drops repeats, counts each message and queues it under a peer key.
 * One drain task per key runs on the shared executor and hands messages in order to handle, which
 * admits, binds, prompts the peer's engine session and sends the answer in chunks. mutex_ guards
 * counters, queues, sessions, contexts, pollers and pending bindings. running_drains_ counts
 * posted drain and binding-writer tasks so stop can wait for them before joining poller threads.
 */
#include "zudivodu-rozaza/router.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/text.h"
#include "zudivodu-rozaza/adapters.h"
#include "zudivodu-rozaza/policy.h"
#include "zudivodu-rozaza/router_shared.h"
#include "zudivodu-rozaza/text_chunks.h"

namespace lanterna::router_program {
namespace {

// Message ids and signatures remembered to drop a platform's repeated delivery and a replayed callback.
constexpr std::size_t kSeenKeys = 2000;
// What a peer reads when the engine could not answer; the details stay in the router's log.
constexpr const char* kEngineDownReply = "Sorry, the agent could not answer right now. Please try again later.";

// This is the local date in "YYYY-MM-DD" form, which tells count when the daily totals must
// restart. Its ten characters plus the terminator fit in the 16-byte buffer.
std::string today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
    return buffer;
}

}  // namespace

Answer fail(int status, std::string code, std::string message) {
    Json body = Json::object();
    body["code"] = std::move(code);
    body["message"] = std::move(message);
    return Answer{status, std::move(body)};
}

// engine_ and seen_ read options_ rather than the moved-from options parameter, which relies on
// options_ being declared before them in the class.
Router::Router(RouterOptions options, ConfigStore& store)
    : options_(std::move(options)),
      store_(store),
      engine_(options_.engine),
      feishu_(make_feishu_adapter()),
      dingtalk_(make_dingtalk_adapter()),
      wechat_(std::make_unique<WeChatAdapter>()),
      seen_(options_.seen_file, kSeenKeys) {}

Router::~Router() { stop(); }

// Setting stopping_ makes deliver, drain and bind_later stop taking work, and every poller is
// flagged and moved out under the lock. The wait ends once each running drain finishes its current
// message; messages still queued are dropped. Threads are joined outside the lock, so a poller
// that needs mutex_ to finish cannot block stop. A second call, as from the destructor, finds the
// maps empty and returns after the wait.
void Router::stop() {
    std::map<std::string, std::unique_ptr<Poller>> pollers;
    std::vector<std::unique_ptr<Poller>> retired;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        for (auto& [id, poller] : pollers_) poller->stop = true;
        pollers.swap(pollers_);
        retired.swap(retired_);
        for (auto& poller : retired) poller->stop = true;
        poll_wake_.notify_all();
        idle_.wait(lock, [&] { return running_drains_ == 0; });
    }
    for (auto& [id, poller] : pollers)
        if (poller->thread.joinable()) poller->thread.join();
    for (auto& poller : retired)
        if (poller->thread.joinable()) poller->thread.join();
}

ChannelAdapter& Router::adapter(Channel channel) {
    switch (channel) {
        case Channel::Feishu: return *feishu_;
        case Channel::DingTalk: return *dingtalk_;
        case Channel::WeChat: return *wechat_;
    }
    // This is reached only by a Channel value outside the three listed cases.
    return *feishu_;
}

// The identity's baseUrl wins, then the "<channel>.baseUrl" setting, then the adapter's default.
std::string Router::base_url(const RouterConfig& config, Channel channel, const Json& identity) {
    std::string url = member_text(identity, "baseUrl");
    if (url.empty()) url = config.setting(fmt::format("{}.baseUrl", channel_name(channel))).value_or("");
    if (url.empty()) url = adapter(channel).default_base_url(identity);
    while (url.size() > 8 && url.back() == '/') url.pop_back();
    return url;
}

// The member pointer picks which channel counter to raise. The first count on a new local day
// zeroes both daily totals, and only inbound and outbound have daily totals.
void Router::count(Channel channel, std::uint64_t ChannelState::*field, std::uint64_t n) {
    std::lock_guard lock(mutex_);
    states_[channel].*field += n;
    auto date = today();
    if (date != activity_date_) {
        activity_date_ = date;
        today_inbound_ = today_outbound_ = 0;
    }
    if (field == &ChannelState::inbound) today_inbound_ += n;
    if (field == &ChannelState::outbound) today_outbound_ += n;
}

// The line is logged before the lock is taken, so slow logging does not hold up other threads.
void Router::record_error(Channel channel, const std::string& message) {
    log_line(fmt::format("{}: {}", channel_name(channel), message));
    std::lock_guard lock(mutex_);
    auto& state = states_[channel];
    ++state.errors;
    state.last_error = message;
    state.last_error_at = now_ms();
}

// A WeChat identity runs only while its poller exists and is alive. The webhook channels only need
// both credentials present.
bool Router::identity_running(Channel channel, const Json& identity) {
    if (!identity.value("enabled", true)) return false;
    if (channel == Channel::WeChat) {
        std::lock_guard lock(mutex_);
        auto it = pollers_.find(identity.value("id", ""));
        return it != pollers_.end() && it->second->alive;
    }
    // Webhook channels run whenever they can check callbacks and obtain tokens.
    if (channel == Channel::Feishu)
        return !member_text(identity, "appId").empty() && !member_text(identity, "appSecret").empty();
    return !member_text(identity, "clientId").empty() && !member_text(identity, "clientSecret").empty();
}

Json Router::public_item(Channel channel, const Json& identity) {
    Json item = public_identity(channel, identity);
    item["running"] = identity_running(channel, identity);
    return item;
}

// A config read failure still answers ok, with zero identities and bindings, and adds configError.
Json Router::health() {
    auto config = store_.read();
    Json j = Json::object();
    j["ok"] = true;
    j["version"] = LANTERNA_VERSION;
    Json opencode = Json::object();
    opencode["url"] = options_.engine.base_url;
    opencode["directory"] = options_.workspace;
    j["opencode"] = std::move(opencode);
    Json channels = Json::object();
    for (Channel channel : kChannels) {
        Json c = Json::object();
        std::size_t identities = 0, enabled = 0, running = 0;
        if (config) {
            for (const auto& identity : config->identity_list(channel)) {
                ++identities;
                if (identity.value("enabled", true)) ++enabled;
                if (identity_running(channel, identity)) ++running;
            }
        }
        // identity_running locks mutex_ itself for WeChat, so the counting loop above has to run
        // before this lock is taken.
        std::lock_guard lock(mutex_);
        const auto& state = states_[channel];
        c["identities"] = identities;
        c["enabled"] = enabled;
        c["running"] = running;
        c["inbound"] = state.inbound;
        c["outbound"] = state.outbound;
        c["refused"] = state.refused;
        c["errors"] = state.errors;
        c["lastError"] = state.last_error.empty() ? Json(nullptr) : Json(state.last_error);
        c["lastErrorAt"] = state.last_error_at ? Json(state.last_error_at) : Json(nullptr);
        channels[channel_name(channel)] = std::move(c);
    }
    j["channels"] = std::move(channels);
    {
        std::lock_guard lock(mutex_);
        Json activity = Json::object();
        // If nothing was counted today, the stored totals belong to an earlier day and 0 is shown
        // instead.
        bool current = activity_date_ == today();
        activity["date"] = today();
        activity["inbound"] = current ? today_inbound_ : 0;
        activity["outbound"] = current ? today_outbound_ : 0;
        j["activity"] = std::move(activity);
    }
    j["bindings"] = config ? config->bindings.size() : 0;
    if (!config) j["configError"] = config.error();
    return j;
}

Answer Router::receive_callback(Channel channel, const std::string& identity_id, const net::Request& request) {
    auto config = store_.read();
    if (!config) return fail(500, "config_error", config.error());
    const Json* identity = config->find_identity(channel, identity_id);
    if (!identity)
        return fail(404, "not_found", fmt::format("no {} identity \"{}\"", channel_name(channel), identity_id));
    IdentityRef ref{*identity, base_url(*config, channel, *identity)};
    auto result = adapter(channel).receive(ref, request);
    // A non-empty replay_key from the adapter is recorded per channel and identity, and a key seen
    // before turns the result into a 401.
    if (!result.replay_key.empty() &&
        !seen_.add(fmt::format("signature {} {} {}", channel_name(channel), identity_id, result.replay_key)))
        result = refuse_callback(401, "unauthorized", "the callback's signature was used before");
    // Only 401 results count as refused; 400s are returned without counting.
    if (result.status == 401) {
        count(channel, &ChannelState::refused);
        log_line(fmt::format("{}/{}: refused a callback: {}", channel_name(channel), identity_id,
                             result.body.value("message", "")));
    }
    // deliver only queues, so the platform gets its HTTP answer without waiting for the engine.
    for (auto& message : result.messages) deliver(std::move(message));
    return Answer{result.status, std::move(result.body)};
}

// The first stopping_ check keeps a stopping router from recording ids it will never handle. It is
// checked again under the lock because stop may begin in between.
void Router::deliver(InboundMessage message) {
    auto key = peer_key(message.channel, message.identity_id, message.peer_id);
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
    }
    // Repeats are dropped by channel, identity and message id, and a message without an id is
    // never treated as a repeat.
    if (!message.message_id.empty() && !seen_.add(fmt::format("message {} {} {}", channel_name(message.channel),
                                                              message.identity_id, message.message_id)))
        return;
    count(message.channel, &ChannelState::inbound);
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // The WeChat context is kept per peer so later replies to that peer can use it.
    if (message.channel == Channel::WeChat && !message.context.empty()) contexts_[key] = message.context;
    auto& queue = queues_[key];
    queue.pending.push_back(std::move(message));
    // A running drain picks up the new message itself. Otherwise one drain is posted and counted
    // in running_drains_ for stop to wait on.
    if (queue.running) return;
    queue.running = true;
    ++running_drains_;
    Executor::shared().post([this, key] { drain(key); });
}

// The queue is erased under the same lock that deliver holds while pushing, so a message pushed
// after the last pop always finds running unset and starts a new drain.
void Router::drain(const std::string& key) {
    for (;;) {
        InboundMessage message;
        {
            std::lock_guard lock(mutex_);
            auto& queue = queues_[key];
            if (queue.pending.empty() || stopping_) {
                queues_.erase(key);
                --running_drains_;
                idle_.notify_all();
                return;
            }
            message = std::move(queue.pending.front());
            queue.pending.pop_front();
        }
        handle(message);
    }
}

Result<std::string> Router::session_for(const std::string& key, const std::string& directory, const std::string& title,
                                        bool fresh) {
    // Sessions are keyed by peer and directory, so a peer whose folder changes gets a separate
    // session, and fresh skips the cached one.
    auto session_key = key + "\n" + directory;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(session_key);
        if (it != sessions_.end() && !fresh) return it->second;
    }
    TRY(auto session, engine_.create_session(directory, title));
    std::lock_guard lock(mutex_);
    sessions_[session_key] = session;
    return session;
}

void Router::handle(const InboundMessage& message) {
    Channel channel = message.channel;
    // The config is read again for each message, so edits apply to the next message. An identity
    // deleted while its message was queued makes the message count as refused.
    auto config = store_.read();
    if (!config) return record_error(channel, config.error());
    const Json* identity = config->find_identity(channel, message.identity_id);
    if (!identity) {
        count(channel, &ChannelState::refused);
        return;
    }
    const Binding* binding = find_binding(*config, channel, message.identity_id, message.peer_id);
    auto admission = admit(*identity, message, binding, options_.workspace);
    if (!admission.accepted) {
        count(channel, &ChannelState::refused);
        log_line(fmt::format("{}/{}: ignored a message from {}: {}", channel_name(channel), message.identity_id,
                             message.peer_id, admission.reason));
        return;
    }
    // Bound as soon as admitted, so the peer is listed by the time its answer arrives.
    if (admission.bind) {
        Binding fresh;
        fresh.channel = channel_name(channel);
        fresh.identity_id = message.identity_id;
        fresh.peer_id = message.peer_id;
        fresh.directory = admission.directory;
        fresh.updated_at = now_ms();
        bind_later(std::move(fresh));
    }
    std::string base = base_url(*config, channel, *identity);
    auto key = peer_key(channel, message.identity_id, message.peer_id);
    std::string title = fmt::format("{} {}", channel_name(channel), message.peer_id);
    std::string answer;
    auto session = session_for(key, admission.directory, title, false);
    Result<Json> reply = session ? engine_.prompt(*session, admission.directory, sidecar::text_prompt(message.text),
                                                  options_.prompt_timeout)
                                 : Result<Json>(make_error(session.error()));
    // The engine forgets sessions when it restarts: start a new one once.
    if (session && !reply && reply.error().find("HTTP 404") != std::string::npos) {
        session = session_for(key, admission.directory, title, true);
        if (session)
            reply = engine_.prompt(*session, admission.directory, sidecar::text_prompt(message.text),
                                   options_.prompt_timeout);
    }
    // The failure goes to the log and the error counters, while the peer only gets the fixed
    // reply.
    if (!session || !reply) {
        record_error(channel, session ? reply.error() : session.error());
        answer = kEngineDownReply;
    } else {
        answer = trim(sidecar::reply_text(*reply));
        if (answer.empty()) answer = "(the agent answered without text)";
    }
    std::string context;
    {
        std::lock_guard lock(mutex_);
        if (auto it = contexts_.find(key); it != contexts_.end()) context = it->second;
    }
    // The message's own WeChat context overrides the one stored for the peer.
    if (message.channel == Channel::WeChat && !message.context.empty()) context = message.context;
    auto sent = send_chunks(channel, *identity, base, message.peer_id, answer, context);
    if (!sent) record_error(channel, sent.error());
}

// Returns once no binding is pending and no writer is active, or as soon as stopping_ is set.
void Router::wait_for_saved_bindings() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return stopping_ || (pending_bindings_.empty() && !writing_bindings_); });
}

void Router::bind_later(Binding binding) {
    {
        std::lock_guard lock(mutex_);
        pending_bindings_.push_back(std::move(binding));
        // An active writer picks this binding up on its next swap. While stopping, the binding
        // stays pending and is not saved.
        if (writing_bindings_ || stopping_) return;
        writing_bindings_ = true;
        ++running_drains_;
    }
    // One writer saves every binding that piled up meanwhile in one go: a slow disk delays nobody's answer.
    Executor::shared().post([this] {
        for (;;) {
            std::vector<Binding> batch;
            {
                std::lock_guard lock(mutex_);
                batch.swap(pending_bindings_);
                if (batch.empty()) {
                    writing_bindings_ = false;
                    --running_drains_;
                    idle_.notify_all();
                    return;
                }
            }
            auto saved = store_.update([&](RouterConfig& c) -> Status {
                for (const auto& b : batch)
                    if (!find_binding(c, *parse_channel(b.channel), b.identity_id.value_or(""), b.peer_id))
                        c.bindings.push_back(b);
                return ok_status();
            });
            // A failed save is recorded under the first binding's channel, and that batch is not
            // retried.
            if (!saved) record_error(*parse_channel(batch.front().channel), saved.error());
        }
    });
}

// The answer goes out in pieces made by split_text for the adapter's text_limit. The first failed
// piece stops the rest, and pieces already sent stay counted as outbound.
Status Router::send_chunks(Channel channel, const Json& identity, const std::string& base, const std::string& peer,
                           const std::string& text, const std::string& context) {
    IdentityRef ref{identity, base};
    auto& platform = adapter(channel);
    for (const auto& piece : split_text(text, platform.text_limit())) {
        TRY_STATUS(platform.send_text(ref, peer, piece, context));
        count(channel, &ChannelState::outbound);
    }
    return ok_status();
}

}  // namespace lanterna::router_program
