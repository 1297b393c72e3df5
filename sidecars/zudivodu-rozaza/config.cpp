/*
 * Loads, checks and saves the router's JSON configuration, and converts identities between their
 * stored form and the form the API uses. load_config builds a RouterConfig that has an array for
 * every channel, and it rejects the whole file if one binding is malformed; save_config writes the
 * whole config back. apply_setting checks a `config set` value against the kSettings table.
 * identity_from_body and public_identity use the per-channel member tables to check incoming
 * members and to mask secrets going out. ConfigStore::read reuses its cached RouterConfig until
 * the file's write time or size changes, and remember records what update just wrote so the next
 * read hits the cache.
 */
#include "zudivodu-rozaza/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/crypto.h"
#include "core/env.h"
#include "core/files.h"
#include "core/text.h"

namespace lanterna::router_program {

// These names are the keys used under `identities` and in bindings. An enum value outside the
// three cases gives an empty string.
const char* channel_name(Channel channel) {
    switch (channel) {
        case Channel::Feishu: return "feishu";
        case Channel::DingTalk: return "dingtalk";
        case Channel::WeChat: return "wechat";
    }
    return "";
}

// The match is case-sensitive against the three names, so "Feishu" or " feishu" gives no channel.
std::optional<Channel> parse_channel(std::string_view name) {
    for (Channel channel : kChannels)
        if (name == channel_name(channel)) return channel;
    return std::nullopt;
}

// The keys written here are the ones binding_from_json reads back, so a saved binding loads again
// unchanged.
Json to_json(const Binding& binding) {
    Json j = Json::object();
    j["channel"] = binding.channel;
    j["identityId"] = json_opt(binding.identity_id);
    j["peerId"] = binding.peer_id;
    j["directory"] = binding.directory;
    j["updatedAt"] = binding.updated_at;
    return j;
}

// The channel's entry is created on first use, and anything that is not an array is replaced with
// an empty one, so callers can push into the result without checks.
Json& RouterConfig::identity_list(Channel channel) {
    Json& list = identities[channel_name(channel)];
    if (!list.is_array()) list = Json::array();
    return list;
}

// Unlike identity_list, this never adds an entry. A missing or non-array list and an unknown id
// both give nullptr. The pointer refers into `identities`, so it is only good while that list is
// left unchanged.
const Json* RouterConfig::find_identity(Channel channel, std::string_view id) const {
    auto list = identities.find(channel_name(channel));
    if (list == identities.end() || !list->is_array()) return nullptr;
    for (const auto& identity : *list)
        if (identity.value("id", "") == id) return &identity;
    return nullptr;
}

// Strings come back as they are and other values as their JSON text, so a stored healthPort of
// 8080 reads as "8080". Null and absent both read as no setting.
std::optional<std::string> RouterConfig::setting(std::string_view key) const {
    auto it = settings.find(std::string(key));
    if (it == settings.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// A blank override is ignored, and so is a relative XDG_CONFIG_HOME; both fall back to
// HOME/.config, or to /tmp/.config when HOME is unset.
fs::path config_path() {
    if (auto explicit_path = env_var("ZUDIVODU_ROZAZA_CONFIG"); explicit_path && !is_blank(*explicit_path))
        return fs::path(trim(*explicit_path));
    fs::path base;
    if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !is_blank(*xdg) && fs::path(*xdg).is_absolute()) {
        base = *xdg;
    } else {
        base = fs::path(env_var("HOME").value_or("/tmp")) / ".config";
    }
    return base / "zudivodu-rozaza" / "config.json";
}

namespace {

// Only channel and peerId are required. A non-string identityId means any identity, and an
// updatedAt that is not an unsigned number stays 0.
Result<Binding> binding_from_json(const Json& j) {
    if (!j.is_object() || !j.contains("channel") || !j["channel"].is_string() || !j.contains("peerId") ||
        !j["peerId"].is_string())
        return make_error("a binding needs `channel` and `peerId`");
    Binding b;
    b.channel = j["channel"].get<std::string>();
    if (j.contains("identityId") && j["identityId"].is_string()) b.identity_id = j["identityId"].get<std::string>();
    b.peer_id = j["peerId"].get<std::string>();
    b.directory = j.value("directory", "");
    if (j.contains("updatedAt") && j["updatedAt"].is_number_unsigned())
        b.updated_at = j["updatedAt"].get<std::uint64_t>();
    return b;
}

}  // namespace

// Every channel gets an array before anything is read, so even a missing or blank file yields a
// config with three empty identity lists.
Result<RouterConfig> load_config(const fs::path& path) {
    RouterConfig config;
    for (Channel channel : kChannels) config.identity_list(channel);
    if (!path_exists(path)) return config;
    auto text = read_file(path);
    if (!text) return make_error(fmt::format("Failed to read {}: {}", path.string(), text.error()));
    if (is_blank(*text)) return config;
    auto json = parse_json(*text);
    if (!json) return make_error(fmt::format("Failed to parse {}: {}", path.string(), json.error()));
    if (!json->is_object()) return make_error(fmt::format("Failed to parse {}: not a JSON object", path.string()));
    // Sections of the wrong type are skipped rather than refused, and identity lists under names
    // that match no channel are dropped.
    if (auto s = json->find("settings"); s != json->end() && s->is_object()) config.settings = *s;
    if (auto ids = json->find("identities"); ids != json->end() && ids->is_object()) {
        for (Channel channel : kChannels) {
            auto list = ids->find(channel_name(channel));
            if (list != ids->end() && list->is_array()) config.identity_list(channel) = *list;
        }
    }
    // One bad binding fails the whole load, so a damaged file is reported instead of being saved
    // back without that binding.
    if (auto bindings = json->find("bindings"); bindings != json->end() && bindings->is_array()) {
        for (const auto& entry : *bindings) {
            auto binding = binding_from_json(entry);
            if (!binding) return make_error(fmt::format("Failed to parse {}: {}", path.string(), binding.error()));
            config.bindings.push_back(std::move(binding).value());
        }
    }
    return config;
}

Status save_config(const fs::path& path, const RouterConfig& config) {
    // The file is rebuilt entirely from the RouterConfig, so any other top-level keys in the old
    // file are not kept.
    Json j = Json::object();
    j["version"] = 1;
    j["settings"] = config.settings;
    j["identities"] = config.identities;
    Json bindings = Json::array();
    for (const auto& b : config.bindings) bindings.push_back(to_json(b));
    j["bindings"] = std::move(bindings);
    auto written = write_file_atomic(path, to_pretty_json(j) + "\n", fs::perms(0600));
    if (!written) return make_error(fmt::format("Failed to write {}: {}", path.string(), written.error()));
    // An older file created with a wider mode keeps its mode across a rename on some systems; make sure.
    std::error_code ec;
    // The error code is read nowhere, because the write has already succeeded at this point.
    fs::permissions(path, fs::perms(0600), fs::perm_options::replace, ec);
    return ok_status();
}

namespace {

enum class SettingKind { Port, Url, Text, Milliseconds };
struct SettingRule {
    const char* key;
    SettingKind kind;
};
// Each key of `config set` is listed with the check its value gets. apply_setting and setting_keys
// both read this table, so a key added here is known to both.
constexpr SettingRule kSettings[] = {
    {"healthPort", SettingKind::Port},
    {"opencode.url", SettingKind::Url},
    {"opencode.directory", SettingKind::Text},
    {"feishu.baseUrl", SettingKind::Url},
    {"dingtalk.baseUrl", SettingKind::Url},
    {"wechat.baseUrl", SettingKind::Url},
    {"engine.promptTimeoutMs", SettingKind::Milliseconds},
};

// Only bare digits that fill the whole text are accepted: "8080" gives 8080, while "+1", "-1", "
// 1", "1x" and values past the 64-bit unsigned range give nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<std::string> setting_keys() {
    std::vector<std::string> keys;
    for (const auto& rule : kSettings) keys.emplace_back(rule.key);
    return keys;
}

// The key is checked before the value is trimmed, so an unknown key fails even when the value is
// empty.
Status apply_setting(RouterConfig& config, std::string_view key, std::string_view raw) {
    const SettingRule* rule = nullptr;
    for (const auto& candidate : kSettings)
        if (key == candidate.key) rule = &candidate;
    if (!rule)
        return make_error(fmt::format("unknown key \"{}\" (known keys: {})", key, fmt::join(setting_keys(), ", ")));
    std::string value = trim(raw);
    std::string name(key);
    // An empty value removes the setting, back to its default.
    if (value.empty()) {
        config.settings.erase(name);
        return ok_status();
    }
    switch (rule->kind) {
        case SettingKind::Port: {
            // Ports are stored as JSON numbers from 1 through 65535, so "0" and "70000" are
            // refused.
            auto port = parse_unsigned(value);
            if (!port || *port == 0 || *port > 65535)
                return make_error(fmt::format("invalid value for {}: \"{}\" is not a port number", key, value));
            config.settings[name] = *port;
            break;
        }
        case SettingKind::Milliseconds: {
            // Any positive whole number is accepted and stored as a number; "0" and "1.5" are
            // refused.
            auto ms = parse_unsigned(value);
            if (!ms || *ms == 0)
                return make_error(fmt::format("invalid value for {}: \"{}\" is not a positive number", key, value));
            config.settings[name] = *ms;
            break;
        }
        case SettingKind::Url:
            if (!starts_with(value, "http://") && !starts_with(value, "https://"))
                return make_error(fmt::format("invalid value for {}: \"{}\" is not an http(s) URL", key, value));
            while (value.size() > 8 && value.back() == '/') value.pop_back();
            config.settings[name] = value;
            break;
        // Free text is stored trimmed, with no further check.
        case SettingKind::Text: config.settings[name] = value; break;
    }
    return ok_status();
}

namespace {

// The kind decides how member_value checks and normalises a member. Secret also marks what
// public_identity masks and what must be sent again when an identity moves.
enum class Kind { Text, Secret, Bool, List, Number, Scalar, DmPolicy, GroupPolicy };
struct Member {
    const char* name;
    Kind kind;
};

// The members each channel's identities keep, in the order they are shown. Saving through the API sets these.
constexpr Member kFeishuMembers[] = {
    {"appId", Kind::Text},          {"appSecret", Kind::Secret},
    {"enabled", Kind::Bool},        {"domain", Kind::Text},
    {"dmPolicy", Kind::DmPolicy},   {"groupPolicy", Kind::GroupPolicy},
    {"allowFrom", Kind::List},      {"groupAllowFrom", Kind::List},
    {"requireMention", Kind::Bool}, {"verificationToken", Kind::Secret},
    {"encryptKey", Kind::Secret},   {"baseUrl", Kind::Text},
};
constexpr Member kDingTalkMembers[] = {
    {"clientId", Kind::Text},       {"clientSecret", Kind::Secret},     {"enabled", Kind::Bool},
    {"dmPolicy", Kind::DmPolicy},   {"groupPolicy", Kind::GroupPolicy}, {"allowFrom", Kind::List},
    {"groupAllowFrom", Kind::List}, {"requireMention", Kind::Bool},     {"messageType", Kind::Text},
    {"cardTemplateId", Kind::Text}, {"cardTemplateKey", Kind::Text},    {"cardDegradeMs", Kind::Number},
    {"ackReaction", Kind::Scalar},  {"robotCode", Kind::Text},          {"baseUrl", Kind::Text},
};
// WeChat identities come from a QR sign-in; a POST only changes who may talk to them.
constexpr Member kWeChatMembers[] = {
    {"enabled", Kind::Bool},   {"dmPolicy", Kind::DmPolicy},   {"groupPolicy", Kind::GroupPolicy},
    {"allowFrom", Kind::List}, {"groupAllowFrom", Kind::List}, {"requireMention", Kind::Bool},
};
// Shown by GET but set only by the sign-in.
constexpr Member kWeChatShown[] = {
    {"accountId", Kind::Text}, {"userId", Kind::Text},        {"botToken", Kind::Secret},
    {"baseUrl", Kind::Text},   {"connectedAt", Kind::Number},
};

// The whole member table is copied so that the tables, which have different lengths, can be
// returned as one type.
template <std::size_t N>
std::vector<Member> members_of(const Member (&table)[N]) {
    return std::vector<Member>(table, table + N);
}

// These are the members a POST may change. shown_members appends WeChat's sign-in members after
// these, for display only.
std::vector<Member> settable_members(Channel channel) {
    switch (channel) {
        case Channel::Feishu: return members_of(kFeishuMembers);
        case Channel::DingTalk: return members_of(kDingTalkMembers);
        case Channel::WeChat: return members_of(kWeChatMembers);
    }
    return {};
}

std::vector<Member> shown_members(Channel channel) {
    auto members = settable_members(channel);
    if (channel == Channel::WeChat)
        for (const auto& m : kWeChatShown) members.push_back(m);
    return members;
}

// Strings are trimmed before they are stored. Lists keep their strings trimmed, turn numbers into
// their JSON text and drop empty items, so [" ou_1 ", 42, ""] becomes ["ou_1", "42"]. A policy
// must be one of three exact words after trimming.
Result<Json> member_value(const Member& member, const Json& value) {
    auto wrong = [&](const char* what) { return make_error(fmt::format("`{}` must be {}", member.name, what)); };
    switch (member.kind) {
        case Kind::Text:
        case Kind::Secret:
            if (!value.is_string()) return wrong("a string");
            return Json(trim(value.get<std::string>()));
        case Kind::Bool:
            if (!value.is_boolean()) return wrong("a boolean");
            return value;
        case Kind::Number:
            if (!value.is_number() || value.get<double>() < 0) return wrong("a non-negative number");
            return value;
        case Kind::Scalar:
            if (!value.is_string() && !value.is_boolean() && !value.is_number()) return wrong("a string or a boolean");
            return value;
        case Kind::List: {
            if (!value.is_array()) return wrong("a list of strings");
            Json list = Json::array();
            for (const auto& item : value) {
                if (!item.is_string() && !item.is_number()) return wrong("a list of strings");
                std::string text = item.is_string() ? trim(item.get<std::string>()) : item.dump();
                if (!text.empty()) list.push_back(text);
            }
            return list;
        }
        case Kind::DmPolicy:
        case Kind::GroupPolicy: {
            if (!value.is_string()) return wrong("a string");
            std::string policy = trim(value.get<std::string>());
            if (policy != "open" && policy != "allowlist" && policy != "disabled")
                return make_error(fmt::format("`{}` must be \"open\", \"allowlist\" or \"disabled\", not \"{}\"",
                                              member.name, policy));
            return Json(policy);
        }
    }
    return value;
}

}  // namespace

// The view is built only from the channel's shown members, so stored members outside that table
// never appear. A secret reads as kMasked when it is a non-empty string and as null otherwise. An
// absent `enabled` shows as true, and other absent members show as null.
Json public_identity(Channel channel, const Json& identity) {
    Json j = Json::object();
    j["id"] = identity.value("id", "");
    j["channel"] = channel_name(channel);
    for (const auto& member : shown_members(channel)) {
        auto it = identity.find(member.name);
        if (member.kind == Kind::Secret) {
            bool set = it != identity.end() && it->is_string() && !it->get<std::string>().empty();
            j[member.name] = set ? Json(kMasked) : Json(nullptr);
        } else if (it != identity.end()) {
            j[member.name] = *it;
        } else if (member.kind == Kind::Bool && std::string_view(member.name) == "enabled") {
            j[member.name] = true;
        } else {
            j[member.name] = nullptr;
        }
    }
    return j;
}

// The result starts from a copy of the stored identity, so members the body leaves out or sets to
// null keep their stored value. A secret sent as the mask, or sent empty during an update, is also
// skipped. Only secrets that are actually given are recorded in fresh_secrets.
Result<Json> identity_from_body(Channel channel, const Json& body, const Json* existing) {
    Json identity = existing ? *existing : Json::object();
    std::vector<std::string> fresh_secrets;
    for (const auto& member : settable_members(channel)) {
        auto it = body.find(member.name);
        if (it == body.end() || it->is_null()) continue;
        // The mask coming back from a form means "keep what is stored".
        if (member.kind == Kind::Secret && it->is_string() && it->get<std::string>() == kMasked) continue;
        TRY(auto value, member_value(member, *it));
        if (member.kind == Kind::Secret && value.get<std::string>().empty() && existing) continue;
        if (member.kind == Kind::Secret) fresh_secrets.emplace_back(member.name);
        identity[member.name] = std::move(value);
    }
    // A stored secret goes only where it went before: whoever moves the identity to another address must know it.
    if (existing) {
        auto text_of = [](const Json& j, const char* name) {
            auto it = j.find(name);
            return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        auto moved = [&](const char* name) { return text_of(*existing, name) != text_of(identity, name); };
        // For example, a Feishu identity with a stored appSecret gets a new baseUrl while the form
        // sends the mask for appSecret. The mask is skipped, so appSecret is not in fresh_secrets,
        // and the save is refused until the secret is typed again.
        if (moved("baseUrl") || moved("domain"))
            for (const auto& member : settable_members(channel)) {
                bool stored = identity.contains(member.name) && identity[member.name].is_string() &&
                              !identity[member.name].get<std::string>().empty();
                if (member.kind == Kind::Secret && stored &&
                    std::find(fresh_secrets.begin(), fresh_secrets.end(), member.name) == fresh_secrets.end())
                    return make_error(fmt::format(
                        "`{}` must be given again, not masked, when `baseUrl` or `domain` changes", member.name));
            }
    }
    // This check runs after the merge, so a required member counts as present when it is stored
    // even if the body omits it. A new identity given an empty appSecret stores "" and fails here.
    auto require = [&](const char* name) -> Status {
        auto it = identity.find(name);
        if (it == identity.end() || !it->is_string() || it->get<std::string>().empty())
            return make_error(fmt::format("`{}` is required", name));
        return ok_status();
    };
    if (channel == Channel::Feishu) {
        TRY_STATUS(require("appId"));
        TRY_STATUS(require("appSecret"));
    } else if (channel == Channel::DingTalk) {
        TRY_STATUS(require("clientId"));
        TRY_STATUS(require("clientSecret"));
    }
    // Only the scheme is checked here, and the stored value keeps any trailing slash, unlike URLs
    // set through apply_setting.
    if (auto base = identity.find("baseUrl");
        base != identity.end() && base->is_string() && !base->get<std::string>().empty()) {
        auto url = base->get<std::string>();
        if (!starts_with(url, "http://") && !starts_with(url, "https://"))
            return make_error("`baseUrl` must be an http(s) URL");
    }
    return identity;
}

// An id must be 1 to 64 characters, each a letter, a digit, '-', '_' or '.'.
bool valid_identity_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

// A channel's first identity gets "default". After that, each id is the channel name, a dash and
// random_hex(6), drawn again until no identity of the channel uses it.
std::string new_identity_id(const RouterConfig& config, Channel channel) {
    std::string base = channel_name(channel);
    if (!config.find_identity(channel, "default")) return "default";
    for (;;) {
        std::string id = base + "-" + random_hex(6);
        if (!config.find_identity(channel, id)) return id;
    }
}

// A file that cannot be examined counts as time zero and size zero, so a missing file matches a
// cache entry stored while it was also missing. The lock is released during load_config, so two
// threads may both load the file, and the later one's store wins.
Result<RouterConfig> ConfigStore::read() {
    std::error_code ec;
    auto time = fs::last_write_time(path_, ec);
    auto size = ec ? 0 : fs::file_size(path_, ec);
    if (ec) {
        time = {};
        size = 0;
    }
    {
        std::lock_guard lock(mutex_);
        if (cache_ && time == cached_time_ && size == cached_size_) return *cache_;
    }
    auto config = load_config(path_);
    if (!config) return config;
    std::lock_guard lock(mutex_);
    cache_ = *config;
    cached_time_ = time;
    cached_size_ = size;
    return config;
}

// update calls this after save_config, under the write lock, so the next read of the unchanged
// file returns this config without parsing it again.
void ConfigStore::remember(const RouterConfig& config) {
    std::error_code ec;
    std::lock_guard lock(mutex_);
    cache_ = config;
    cached_time_ = fs::last_write_time(path_, ec);
    cached_size_ = ec ? 0 : fs::file_size(path_, ec);
}

}  // namespace lanterna::router_program
