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
#include "zudivodu-rozaza/text_chunks.h"

namespace lanterna::router_program {
namespace {

// Message ids remembered to drop a platform's repeated delivery.
constexpr std::size_t kRecentIds = 2000;
// What a peer reads when the engine could not answer; the details stay in the router's log.
constexpr const char* kEngineDownReply = "Sorry, the agent could not answer right now. Please try again later.";

std::string today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
    return buffer;
}

std::string peer_key(Channel channel, const std::string& identity, const std::string& peer) {
    return fmt::format("{}\n{}\n{}", channel_name(channel), identity, peer);
}

void log_line(const std::string& text) {
    std::fprintf(stderr, "[router] %s\n", text.c_str());
    std::fflush(stderr);
}

Answer ok_answer(Json body) { return Answer{200, std::move(body)}; }

std::string member_text(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return "";
    return trim(it->get<std::string>());
}

// A non-blank string member, or an error naming it.
Result<std::string> required_text(const Json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return make_error(fmt::format("`{}` is required", name));
    if (!it->is_string()) return make_error(fmt::format("`{}` must be a string", name));
    auto value = trim(it->get<std::string>());
    if (value.empty()) return make_error(fmt::format("`{}` is required", name));
    return value;
}

Result<std::optional<std::string>> optional_text(const Json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return make_error(fmt::format("`{}` must be a string", name));
    auto value = trim(it->get<std::string>());
    if (value.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(value);
}

Answer bad(const Error& error) { return fail(400, "invalid_request", error.message); }

Result<Channel> channel_member(const Json& body) {
    TRY(auto name, required_text(body, "channel"));
    auto channel = parse_channel(name);
    if (!channel) return make_error(fmt::format("unknown channel \"{}\" (known: feishu, dingtalk, wechat)", name));
    return *channel;
}

}  // namespace

Answer fail(int status, std::string code, std::string message) {
    Json body = Json::object();
    body["code"] = std::move(code);
    body["message"] = std::move(message);
    return Answer{status, std::move(body)};
}

Router::Router(RouterOptions options, ConfigStore& store)
    : options_(std::move(options)),
      store_(store),
      engine_(options_.engine),
      feishu_(make_feishu_adapter()),
      dingtalk_(make_dingtalk_adapter()),
      wechat_(std::make_unique<WeChatAdapter>()) {}

Router::~Router() { stop(); }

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
    return *feishu_;
}

std::string Router::base_url(const RouterConfig& config, Channel channel, const Json& identity) {
    std::string url = member_text(identity, "baseUrl");
    if (url.empty()) url = config.setting(fmt::format("{}.baseUrl", channel_name(channel))).value_or("");
    if (url.empty()) url = adapter(channel).default_base_url(identity);
    while (url.size() > 8 && url.back() == '/') url.pop_back();
    return url;
}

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

void Router::record_error(Channel channel, const std::string& message) {
    log_line(fmt::format("{}: {}", channel_name(channel), message));
    std::lock_guard lock(mutex_);
    auto& state = states_[channel];
    ++state.errors;
    state.last_error = message;
    state.last_error_at = now_ms();
}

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
    if (result.status == 401) {
        count(channel, &ChannelState::refused);
        log_line(fmt::format("{}/{}: refused a callback: {}", channel_name(channel), identity_id,
                             result.body.value("message", "")));
    }
    for (auto& message : result.messages) deliver(std::move(message));
    return Answer{result.status, std::move(result.body)};
}

void Router::deliver(InboundMessage message) {
    auto key = peer_key(message.channel, message.identity_id, message.peer_id);
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (!message.message_id.empty()) {
            auto id = fmt::format("{}\n{}\n{}", channel_name(message.channel), message.identity_id, message.message_id);
            if (recent_set_.count(id)) return;
            recent_set_.insert(id);
            recent_ids_.push_back(id);
            if (recent_ids_.size() > kRecentIds) {
                recent_set_.erase(recent_ids_.front());
                recent_ids_.pop_front();
            }
        }
    }
    count(message.channel, &ChannelState::inbound);
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (message.channel == Channel::WeChat && !message.context.empty()) contexts_[key] = message.context;
    auto& queue = queues_[key];
    queue.pending.push_back(std::move(message));
    if (queue.running) return;
    queue.running = true;
    ++running_drains_;
    Executor::shared().post([this, key] { drain(key); });
}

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
    if (message.channel == Channel::WeChat && !message.context.empty()) context = message.context;
    auto sent = send_chunks(channel, *identity, base, message.peer_id, answer, context);
    if (!sent) record_error(channel, sent.error());
    if (admission.bind) {
        Binding fresh;
        fresh.channel = channel_name(channel);
        fresh.identity_id = message.identity_id;
        fresh.peer_id = message.peer_id;
        fresh.directory = admission.directory;
        fresh.updated_at = now_ms();
        bind_later(std::move(fresh));
    }
}

void Router::bind_later(Binding binding) {
    {
        std::lock_guard lock(mutex_);
        pending_bindings_.push_back(std::move(binding));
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
            if (!saved) record_error(*parse_channel(batch.front().channel), saved.error());
        }
    });
}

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
    auto id = optional_text(body, "id");
    if (!id) return bad(std::move(id).take_error());
    if (*id && !valid_identity_id(**id))
        return fail(400, "invalid_request", "`id` may hold only letters, digits, '-', '_' and '.' (at most 64)");
    if (channel == Channel::WeChat && !*id)
        return fail(400, "invalid_request", "`id` is required: WeChat identities come from the QR sign-in");
    Json saved;
    Answer refusal;
    bool refused = false;
    auto status = store_.update([&](RouterConfig& config) -> Status {
        std::string target = id->value_or("");
        const Json* existing = target.empty() ? nullptr : config.find_identity(channel, target);
        if (channel == Channel::WeChat && !existing) {
            refusal = fail(404, "not_found", fmt::format("no wechat identity \"{}\"", target));
            refused = true;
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
        for (auto& entry : list)
            if (entry.value("id", "") == target) {
                entry = *identity;
                replaced = true;
            }
        if (!replaced) list.push_back(*identity);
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

Answer Router::list_bindings(const std::optional<std::string>& channel_name_filter,
                             const std::optional<std::string>& identity_id) {
    if (channel_name_filter && !parse_channel(*channel_name_filter))
        return fail(400, "invalid_request",
                    fmt::format("unknown channel \"{}\" (known: feishu, dingtalk, wechat)", *channel_name_filter));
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
    if (!fs::path(folder).is_absolute())
        return fail(400, "invalid_request", fmt::format("`directory` must be an absolute path, not \"{}\"", folder));
    Binding binding;
    binding.channel = channel_name(*channel);
    binding.identity_id = *identity_id;
    binding.peer_id = *peer;
    binding.directory = folder;
    binding.updated_at = now_ms();
    bool unknown_identity = false;
    auto status = store_.update([&](RouterConfig& config) -> Status {
        if (binding.identity_id && !config.find_identity(*channel, *binding.identity_id)) {
            unknown_identity = true;
            return make_error("unknown identity");
        }
        bool replaced = false;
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
    if (body.contains("autoBind") && !body["autoBind"].is_null() && !body["autoBind"].is_boolean())
        return fail(400, "invalid_request", "`autoBind` must be a boolean");
    bool auto_bind = body.value("autoBind", false);

    auto config = store_.read();
    if (!config) return fail(500, "config_error", config.error());
    const Json* identity = nullptr;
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
    std::string id = identity_copy.value("id", "");
    std::vector<std::string> targets;
    if (*peer) {
        targets.push_back(**peer);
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
            std::lock_guard lock(mutex_);
            if (auto it = contexts_.find(peer_key(*channel, id, target)); it != contexts_.end()) context = it->second;
        }
        auto status = send_chunks(*channel, identity_copy, base, target, *text, context);
        if (status) {
            ++sent;
        } else {
            record_error(*channel, status.error());
            if (reason.empty()) reason = status.error();
        }
    }
    if (targets.empty())
        reason = *directory ? fmt::format("no peer is bound to {}; give peerId", **directory)
                            : std::string("no peer is bound; give peerId");
    Json answer = Json::object();
    answer["ok"] = !targets.empty() && sent == targets.size();
    answer["channel"] = channel_name(*channel);
    answer["identityId"] = id;
    answer["attempted"] = targets.size();
    answer["sent"] = sent;
    if (!reason.empty()) answer["reason"] = reason;
    return ok_answer(std::move(answer));
}

Answer Router::wechat_login_start(const Json& body) {
    auto id = optional_text(body, "id");
    if (!id) return bad(std::move(id).take_error());
    if (*id && !valid_identity_id(**id))
        return fail(400, "invalid_request", "`id` may hold only letters, digits, '-', '_' and '.' (at most 64)");
    if (body.contains("force") && !body["force"].is_null() && !body["force"].is_boolean())
        return fail(400, "invalid_request", "`force` must be a boolean");
    bool force = body.value("force", false);
    auto config = store_.read();
    if (!config) return fail(500, "config_error", config.error());
    std::string target = id->value_or("");
    if (target.empty()) {
        // Without an id the sign-in renews the only WeChat identity, or makes the first one.
        const auto& list = config->identity_list(Channel::WeChat);
        target = list.size() == 1 ? list[0].value("id", "") : new_identity_id(*config, Channel::WeChat);
    }
    const Json* existing = config->find_identity(Channel::WeChat, target);
    if (existing && !member_text(*existing, "botToken").empty() && !force) {
        Json answer = Json::object();
        answer["ok"] = true;
        answer["id"] = target;
        answer["sessionKey"] = nullptr;
        answer["connected"] = true;
        answer["message"] = "this WeChat identity is already connected; sign in again with force";
        return ok_answer(std::move(answer));
    }
    Json empty = Json::object();
    std::string base = base_url(*config, Channel::WeChat, existing ? *existing : empty);
    auto code = wechat_->fetch_qrcode(base);
    if (!code) {
        record_error(Channel::WeChat, code.error());
        return fail(502, "platform_error", code.error());
    }
    std::string key = uuid_v4();
    auto expires = std::chrono::steady_clock::now() + 8min;
    {
        std::lock_guard lock(mutex_);
        for (auto it = logins_.begin(); it != logins_.end();)
            it = it->second.expires < std::chrono::steady_clock::now() ? logins_.erase(it) : std::next(it);
        logins_[key] = Login{target, code->qrcode, base, expires};
    }
    Json answer = Json::object();
    answer["ok"] = true;
    answer["id"] = target;
    answer["sessionKey"] = key;
    answer["connected"] = false;
    answer["qrcode"] = code->image.empty() ? code->qrcode : code->image;
    answer["qrcodeUrl"] = code->image.empty() ? Json(nullptr) : Json(code->image);
    answer["expiresAt"] = now_ms() + 8 * 60 * 1000;
    answer["message"] = "scan the QR code with WeChat";
    return ok_answer(std::move(answer));
}

Answer Router::wechat_login_wait(const Json& body) {
    auto key = required_text(body, "sessionKey");
    if (!key) return bad(std::move(key).take_error());
    std::int64_t timeout_ms = 15000;
    if (body.contains("timeoutMs") && !body["timeoutMs"].is_null()) {
        if (!body["timeoutMs"].is_number()) return fail(400, "invalid_request", "`timeoutMs` must be a number");
        timeout_ms = std::clamp<std::int64_t>(body["timeoutMs"].get<std::int64_t>(), 1000, 120000);
    }
    Login login;
    {
        std::lock_guard lock(mutex_);
        auto it = logins_.find(*key);
        if (it == logins_.end())
            return fail(404, "not_found", "no WeChat sign-in with this sessionKey (it may have expired)");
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
            auto stored = store_.update([&](RouterConfig& config) -> Status {
                auto& list = config.identity_list(Channel::WeChat);
                Json identity = Json::object();
                for (const auto& entry : list)
                    if (entry.value("id", "") == login.id) identity = entry;
                identity["id"] = login.id;
                identity["botToken"] = status->bot_token;
                identity["accountId"] = status->account_id;
                identity["userId"] = status->user_id;
                identity["baseUrl"] = status->base_url.empty() ? login.base_url : status->base_url;
                identity["connectedAt"] = now_ms();
                if (!identity.contains("enabled")) identity["enabled"] = true;
                bool replaced = false;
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
                logins_.erase(*key);
            }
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
    answer["message"] = last == "scaned" ? "scanned; confirm the sign-in on the phone" : "still waiting for the scan";
    return ok_answer(std::move(answer));
}

void Router::sync_pollers() {
    auto config = store_.read();
    if (!config) return;
    std::set<std::string> wanted;
    for (const auto& identity : config->identity_list(Channel::WeChat))
        if (identity.value("enabled", true) && !member_text(identity, "botToken").empty())
            wanted.insert(identity.value("id", ""));
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    for (auto it = pollers_.begin(); it != pollers_.end();) {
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
        raw->thread = std::thread([this, id, raw] { poll_wechat(id, *raw); });
        pollers_[id] = std::move(poller);
    }
    poll_wake_.notify_all();
}

void Router::poll_wechat(const std::string& identity_id, Poller& poller) {
    std::string cursor;
    auto backoff = 1s;
    while (!poller.stop) {
        auto config = store_.read();
        if (!config) break;
        const Json* found = config->find_identity(Channel::WeChat, identity_id);
        if (!found || !found->value("enabled", true) || member_text(*found, "botToken").empty()) break;
        Json identity = *found;
        IdentityRef ref{identity, base_url(*config, Channel::WeChat, identity)};
        auto updates = wechat_->get_updates(ref, cursor, options_.wechat_poll);
        if (poller.stop) break;
        if (!updates) {
            record_error(Channel::WeChat, updates.error());
            std::unique_lock lock(mutex_);
            poll_wake_.wait_for(lock, backoff, [&] { return poller.stop.load(); });
            backoff = std::min<std::chrono::seconds>(backoff * 2, 30s);
            continue;
        }
        backoff = 1s;
        cursor = updates->cursor;
        for (auto& message : updates->messages) deliver(std::move(message));
    }
    poller.alive = false;
}

}  // namespace lanterna::router_program
