/*
 * Reads and writes two JSON files: the server state (version, a port per workspace, a preferred
 * port) and the token store (client, host and optional owner tokens per workspace). A missing file
 * reads as a default record, while a present but malformed file fails with its path in the
 * message. Writes create the parent folder and replace the file atomically, with mode 0644 for the
 * state and 0600 for the tokens.
 */
#include "quillion_server/quillion_server_files.h"

#include <fmt/format.h>

#include "core/files.h"
#include "core/record_fields.h"

namespace lanterna {
namespace {

// `missing` tells an absent file from an empty one, since both return empty text.
Result<std::string> read_existing(const fs::path& path, bool& missing) {
    missing = !path_exists(path);
    if (missing) return std::string();
    auto text = read_file(path);
    if (!text.ok()) return make_error(fmt::format("Failed to read {}: {}", path.string(), text.error()));
    return std::move(text).value();
}

Status save(const fs::path& path, const Json& json, fs::perms mode) {
    // A bare file name has no parent path, so no folder is created for it.
    if (path.has_parent_path())
        if (auto st = create_dirs(path.parent_path()); !st.ok())
            return make_error(fmt::format("Failed to create {}: {}", path.parent_path().string(), st.error()));
    if (auto st = write_file_atomic(path, to_pretty_json(json), mode); !st.ok())
        return make_error(fmt::format("Failed to write {}: {}", path.string(), st.error()));
    return ok_status();
}

}  // namespace

// Linear scan of the pair list; returns the first entry with that key, or null when none matches.
QuillionServerTokens* QuillionServerTokenStore::find(const std::string& key) {
    for (auto& [k, v] : workspaces)
        if (k == key) return &v;
    return nullptr;
}

Result<QuillionServerState> parse_quillion_server_state(const Json& value) {
    TRY(auto fields, RecordFields::open(value, "QuillionServerState"));
    QuillionServerState s;
    // An absent version keeps the default; a value above UINT32_MAX fails the parse.
    TRY(auto version, fields.opt_unsigned_int("version", UINT32_MAX, "u32"));
    if (version) s.version = static_cast<std::uint32_t>(*version);
    // A missing or null workspace_ports leaves the map empty.
    if (const Json* ports = fields.find("workspace_ports"); ports && !ports->is_null()) {
        if (!ports->is_object()) return make_error(invalid_type_text(*ports, "a map"));
        for (const auto& [key, port] : ports->items()) {
            // Each port must be an unsigned value of at most 65535; one entry of 70000 fails the
            // whole file.
            TRY(auto p, read_unsigned(port, UINT16_MAX, "u16"));
            s.workspace_ports[key] = static_cast<std::uint16_t>(p);
        }
    }
    TRY(auto preferred, fields.opt_unsigned_int("preferred_port", UINT16_MAX, "u16"));
    if (preferred) s.preferred_port = static_cast<std::uint16_t>(*preferred);
    return s;
}

Json to_json(const QuillionServerState& s) {
    Json j = Json::object();
    j["version"] = s.version;
    Json ports = Json::object();
    for (const auto& [key, port] : s.workspace_ports) ports[key] = port;
    j["workspace_ports"] = std::move(ports);
    // An unset preferred port is written as an explicit null.
    j["preferred_port"] = s.preferred_port ? Json(*s.preferred_port) : Json(nullptr);
    return j;
}

Result<QuillionServerTokenStore> parse_quillion_server_tokens(const Json& value) {
    TRY(auto fields, RecordFields::open(value, "QuillionServerTokenStore"));
    QuillionServerTokenStore store;
    TRY(auto version, fields.opt_unsigned_int("version", UINT32_MAX, "u32"));
    if (version) store.version = static_cast<std::uint32_t>(*version);
    if (const Json* list = fields.find("workspaces"); list && !list->is_null()) {
        if (!list->is_object()) return make_error(invalid_type_text(*list, "a map"));
        for (const auto& [key, entry] : list->items()) {
            TRY(auto e, RecordFields::open(entry, "QuillionServerTokens"));
            QuillionServerTokens t;
            // The client and host tokens are required, so an entry lacking either fails the whole
            // store.
            TRY(t.client_token, e.string("client_token"));
            TRY(t.host_token, e.string("host_token"));
            TRY(t.owner_token, e.opt_string("owner_token"));
            TRY(auto updated, e.opt_u64("updated_at"));
            // A missing updated_at keeps the default.
            if (updated) t.updated_at = *updated;
            store.workspaces.emplace_back(key, std::move(t));
        }
    }
    return store;
}

Json to_json(const QuillionServerTokenStore& store) {
    Json j = Json::object();
    j["version"] = store.version;
    Json list = Json::object();
    for (const auto& [key, t] : store.workspaces) {
        Json e = Json::object();
        e["client_token"] = t.client_token;
        e["host_token"] = t.host_token;
        e["owner_token"] = json_opt(t.owner_token);
        e["updated_at"] = t.updated_at;
        list[key] = std::move(e);
    }
    j["workspaces"] = std::move(list);
    return j;
}

Result<QuillionServerState> read_quillion_server_state(const fs::path& path) {
    bool missing = false;
    TRY(auto text, read_existing(path, missing));
    // A missing file gives a default state, so a first run starts with no ports recorded.
    if (missing) return QuillionServerState{};
    auto json = parse_json(text);
    if (!json.ok()) return make_error(fmt::format("Failed to parse {}: {}", path.string(), json.error()));
    auto state = parse_quillion_server_state(*json);
    // Parse errors are wrapped with the path so the message names the file.
    if (!state.ok()) return make_error(fmt::format("Failed to parse {}: {}", path.string(), state.error()));
    return std::move(state).value();
}

Result<QuillionServerTokenStore> read_quillion_server_tokens(const fs::path& path) {
    bool missing = false;
    TRY(auto text, read_existing(path, missing));
    if (missing) return QuillionServerTokenStore{};
    auto json = parse_json(text);
    if (!json.ok()) return make_error(fmt::format("Failed to parse {}: {}", path.string(), json.error()));
    auto store = parse_quillion_server_tokens(*json);
    if (!store.ok()) return make_error(fmt::format("Failed to parse {}: {}", path.string(), store.error()));
    return std::move(store).value();
}

Status write_quillion_server_state(const fs::path& path, const QuillionServerState& state) {
    return save(path, to_json(state), fs::perms(0644));
}

Status write_quillion_server_tokens(const fs::path& path, const QuillionServerTokenStore& store) {
    // 0600 because the store holds tokens, while the state file carries only ports and is written
    // 0644.
    return save(path, to_json(store), fs::perms(0600));
}

}  // namespace lanterna
