#pragma once
// One messaging platform behind a small interface: send text to a peer, and read the callbacks the platform posts.
// Each adapter speaks the platform's own HTTP API at a base URL that the identity or the settings may change.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "core/result.h"
#include "net/http_server.h"
#include "zudivodu-rozaza/config.h"

namespace lanterna::router_program {

struct InboundMessage {
    Channel channel = Channel::Feishu;
    std::string identity_id;
    std::string peer_id;    // where the answer goes: the sender, or the group chat
    std::string sender_id;  // who wrote it (allow lists name senders)
    std::string text;
    bool group = false;
    bool mentioned = false;
    std::string message_id;  // platforms retry deliveries; the same id is handled once
    std::string context;     // what the platform needs to answer this very message (WeChat's context token)
};

// The answer to the platform's callback, and the messages it carried.
struct CallbackResult {
    int status = 200;
    Json body = Json::object();
    std::vector<InboundMessage> messages;
    // A signature that does not cover the body: accepted once, refused when it comes again.
    std::string replay_key;
};

// How far a signed callback's time may be from now, either way; beyond it the callback is a replay.
inline constexpr std::int64_t kCallbackSkewMs = 5 * 60 * 1000;
// Whether a callback signed at `unix_ms` is recent enough to take.
bool fresh_callback_time(std::int64_t unix_ms);
// A whole decimal number, and nothing else.
std::optional<std::int64_t> parse_callback_time(std::string_view text);

// An identity with the base URL its calls go to.
struct IdentityRef {
    const Json& identity;
    std::string base_url;
    std::string id() const { return identity.value("id", ""); }
    std::string text(const char* member) const;
};

class ChannelAdapter {
public:
    virtual ~ChannelAdapter() = default;
    virtual Channel channel() const = 0;
    // The longest text one message may carry, in characters.
    virtual std::size_t text_limit() const = 0;
    virtual std::string default_base_url(const Json& identity) const = 0;
    // One message, already within the limit.
    virtual Status send_text(const IdentityRef& identity, const std::string& peer_id, const std::string& text,
                             const std::string& context) = 0;
    // Checks and reads one callback the platform posted. Channels that poll instead answer 404.
    virtual CallbackResult receive(const IdentityRef& identity, const net::Request& request);
};

// A refusal of a callback: {code, message} with the status.
CallbackResult refuse_callback(int status, std::string code, std::string message);

// Short-lived access tokens per identity, refreshed a minute before they expire.
class TokenCache {
public:
    std::optional<std::string> get(const std::string& key);
    void put(const std::string& key, std::string token, std::chrono::seconds lifetime);
    void drop(const std::string& key);

private:
    struct Entry {
        std::string token;
        std::chrono::steady_clock::time_point expires;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// Sends a platform call and reads its JSON answer; any failure is "{platform}: failed to {what}: ...".
Result<Json> platform_call(const HttpRequest& request, std::string_view platform, std::string_view what);

}  // namespace lanterna::router_program
