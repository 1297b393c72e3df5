#pragma once
// The router's own configuration file: settings, channel identities (with their secrets) and peer bindings.
// Written through a temporary file and a rename, mode 0600; secrets never leave it unmasked.
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace lanterna::router_program {

namespace fs = std::filesystem;

enum class Channel { Feishu, DingTalk, WeChat };
inline constexpr std::array<Channel, 3> kChannels = {Channel::Feishu, Channel::DingTalk, Channel::WeChat};
const char* channel_name(Channel channel);
std::optional<Channel> parse_channel(std::string_view name);

// What a secret reads as outside the file.
inline constexpr const char* kMasked = "********";

struct Binding {
    std::string channel;
    std::optional<std::string> identity_id;  // none: any identity of the channel
    std::string peer_id;
    std::string directory;
    std::uint64_t updated_at = 0;  // ms since the epoch
};
Json to_json(const Binding& binding);

struct RouterConfig {
    Json settings = Json::object();    // the keys of `config set`, flat
    Json identities = Json::object();  // channel name -> array of identity objects (secrets included)
    std::vector<Binding> bindings;

    Json& identity_list(Channel channel);
    const Json* find_identity(Channel channel, std::string_view id) const;
    std::optional<std::string> setting(std::string_view key) const;
};

// $ZUDIVODU_ROZAZA_CONFIG, else $XDG_CONFIG_HOME/zudivodu-rozaza/config.json, else ~/.config/zudivodu-rozaza/...
fs::path config_path();

// A missing file is an empty configuration; a damaged one is an error (and is never overwritten).
Result<RouterConfig> load_config(const fs::path& path);
Status save_config(const fs::path& path, const RouterConfig& config);

// `config set KEY VALUE`: the error names the key or the value.
Status apply_setting(RouterConfig& config, std::string_view key, std::string_view value);
std::vector<std::string> setting_keys();

// The identity as the API and `status` show it: secrets masked.
Json public_identity(Channel channel, const Json& identity);

// Builds the identity a POST saves: members checked against the channel's table, secrets kept when the body
// leaves them out or sends the mask back. `existing` is the identity being updated, if any.
Result<Json> identity_from_body(Channel channel, const Json& body, const Json* existing);
// A fresh id for a new identity of the channel.
std::string new_identity_id(const RouterConfig& config, Channel channel);
bool valid_identity_id(std::string_view id);

// The file behind a cache: reads see the file as it is now (another process may run `config set`), updates
// read, change and write it in one step under the lock.
class ConfigStore {
public:
    explicit ConfigStore(fs::path path) : path_(std::move(path)) {}
    Result<RouterConfig> read();
    // `change` edits the freshly read configuration; its error leaves the file alone.
    template <typename F>
    Status update(F&& change) {
        // Writers queue here; readers keep the cache meanwhile, so a slow disk never holds up a message.
        std::lock_guard write_lock(write_mutex_);
        auto config = load_config(path_);
        if (!config) return std::move(config).take_error();
        auto changed = change(*config);
        if (!changed) return changed;
        auto saved = save_config(path_, *config);
        if (saved) remember(*config);
        return saved;
    }
    const fs::path& path() const { return path_; }

private:
    void remember(const RouterConfig& config);
    fs::path path_;
    std::mutex write_mutex_;
    std::mutex mutex_;  // the cache
    std::optional<RouterConfig> cache_;
    fs::file_time_type cached_time_{};
    std::uintmax_t cached_size_ = 0;
};

}  // namespace lanterna::router_program
