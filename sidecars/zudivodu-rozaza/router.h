#pragma once
// The router itself: inbound messages from every channel become prompts to the engine in the peer's folder (one
// engine session per peer, reused), and the answers go back to the peer. Also the identities, bindings and test
// sends the HTTP API exposes, and WeChat's QR sign-in and long polling.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/engine.h"
#include "zudivodu-rozaza/channel.h"
#include "zudivodu-rozaza/config.h"
#include "zudivodu-rozaza/seen_keys.h"
#include "zudivodu-rozaza/wechat.h"

namespace lanterna::router_program {

using namespace std::chrono_literals;

// An HTTP answer: a status and a JSON body ({code, message} for refusals).
struct Answer {
    int status = 200;
    Json body;
};
Answer fail(int status, std::string code, std::string message);

struct RouterOptions {
    std::string workspace;  // where unbound peers' engine sessions work
    sidecar::EngineEndpoint engine;
    std::chrono::milliseconds prompt_timeout = 10min;
    std::chrono::milliseconds wechat_poll = 35s;  // how long one long poll may be held open
    std::filesystem::path seen_file;              // handled message ids across restarts; empty: memory only
};

class Router {
public:
    Router(RouterOptions options, ConfigStore& store);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    Json health();

    // A platform's callback for one identity.
    Answer receive_callback(Channel channel, const std::string& identity_id, const net::Request& request);
    // Queues one inbound message; it is answered in the background, in arrival order per peer.
    void deliver(InboundMessage message);

    Answer list_identities(Channel channel);
    Answer save_identity(Channel channel, const Json& body);
    Answer delete_identity(Channel channel, const std::string& id);
    Answer list_bindings(const std::optional<std::string>& channel, const std::optional<std::string>& identity_id);
    Answer set_binding(const Json& body);
    Answer delete_binding(const Json& query);
    Answer send(const Json& body);
    Answer wechat_login_start(const Json& body);
    Answer wechat_login_wait(const Json& body);

    // Starts a long-poll loop for every connected WeChat identity that has none, ends those no longer wanted.
    void sync_pollers();
    void stop();

private:
    struct PeerQueue {
        std::deque<InboundMessage> pending;
        bool running = false;
    };
    struct ChannelState {
        std::uint64_t inbound = 0, outbound = 0, refused = 0, errors = 0;
        std::string last_error;
        std::uint64_t last_error_at = 0;
    };
    struct Login {
        std::string id;
        std::string qrcode;
        std::string base_url;
        std::chrono::steady_clock::time_point expires;
    };
    struct Poller {
        std::thread thread;
        std::atomic<bool> stop{false};
        std::atomic<bool> alive{true};
    };

    ChannelAdapter& adapter(Channel channel);
    std::string base_url(const RouterConfig& config, Channel channel, const Json& identity);
    void drain(const std::string& key);
    void handle(const InboundMessage& message);
    Status send_chunks(Channel channel, const Json& identity, const std::string& base, const std::string& peer,
                       const std::string& text, const std::string& context);
    Result<std::string> session_for(const std::string& key, const std::string& directory, const std::string& title,
                                    bool fresh);
    // Saves a binding for a peer the policy let in, in the background.
    void bind_later(Binding binding);
    // The bindings admitted so far are on disk (what the API reads); messages in flight do not wait for this.
    void wait_for_saved_bindings();
    void count(Channel channel, std::uint64_t ChannelState::*field, std::uint64_t n = 1);
    void record_error(Channel channel, const std::string& message);
    void poll_wechat(const std::string& identity_id, Poller& poller);
    bool identity_running(Channel channel, const Json& identity);
    Json public_item(Channel channel, const Json& identity);

    RouterOptions options_;
    ConfigStore& store_;
    sidecar::EngineClient engine_;
    std::unique_ptr<ChannelAdapter> feishu_, dingtalk_;
    std::unique_ptr<WeChatAdapter> wechat_;
    SeenKeys seen_;  // message ids and used signatures

    std::mutex mutex_;  // everything below
    std::condition_variable idle_;
    bool stopping_ = false;
    std::map<std::string, PeerQueue> queues_;
    std::size_t running_drains_ = 0;
    std::map<std::string, std::string> sessions_;  // peer key + folder -> engine session
    std::map<std::string, std::string> contexts_;  // peer key -> the last context token it sent
    std::map<Channel, ChannelState> states_;
    std::string activity_date_;
    std::uint64_t today_inbound_ = 0, today_outbound_ = 0;
    std::map<std::string, Login> logins_;
    std::vector<Binding> pending_bindings_;
    bool writing_bindings_ = false;
    std::map<std::string, std::unique_ptr<Poller>> pollers_;
    std::vector<std::unique_ptr<Poller>> retired_;
    std::condition_variable poll_wake_;
};

}  // namespace lanterna::router_program
