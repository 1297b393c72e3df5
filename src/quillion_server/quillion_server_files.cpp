#include "quillion_server/quillion_server_files.h"

#include <fmt/format.h>

#include "core/files.h"

namespace lanterna {
namespace {

Result<std::uint64_t> as_unsigned(const Json& v, std::string_view key, std::uint64_t max) {
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0))
        return make_error(fmt::format("invalid type for `{}`: expected an unsigned integer", key));
    auto n = v.get<std::uint64_t>();
    if (n > max) return make_error(fmt::format("invalid value for `{}`: integer `{}` out of range", key, n));
    return n;
}

Result<std::string> as_string(const Json& v, std::string_view key) {
    if (!v.is_string()) return make_error(fmt::format("invalid type for `{}`: expected a string", key));
    return v.get<std::string>();
}

Status require_object(const Json& v, std::string_view what) {
    if (!v.is_object()) return make_error(fmt::format("invalid type: expected {}", what));
    return ok_status();
}

Result<std::string> read_existing(const fs::path& path, bool& missing) {
    missing = !path_exists(path);
    if (missing) return std::string();
    auto text = read_file(path);
    if (!text.ok()) return make_error(fmt::format("Failed to read {}: {}", path.string(), text.error()));
    return std::move(text).value();
}

Status save(const fs::path& path, const Json& json, fs::perms mode) {
    if (path.has_parent_path())
        if (auto st = create_dirs(path.parent_path()); !st.ok())
            return make_error(fmt::format("Failed to create {}: {}", path.parent_path().string(), st.error()));
    if (auto st = write_file_atomic(path, to_pretty_json(json), mode); !st.ok())
        return make_error(fmt::format("Failed to write {}: {}", path.string(), st.error()));
    return ok_status();
}

}  // namespace

QuillionServerTokens* QuillionServerTokenStore::find(const std::string& key) {
    for (auto& [k, v] : workspaces)
        if (k == key) return &v;
    return nullptr;
}

Result<QuillionServerState> parse_quillion_server_state(const Json& value) {
    TRY_STATUS(require_object(value, "a server state object"));
    QuillionServerState s;
    if (auto it = value.find("version"); it != value.end()) {
        TRY(auto v, as_unsigned(*it, "version", UINT32_MAX));
        s.version = static_cast<std::uint32_t>(v);
    }
    if (auto it = value.find("workspace_ports"); it != value.end() && !it->is_null()) {
        TRY_STATUS(require_object(*it, "a map for `workspace_ports`"));
        for (const auto& [key, port] : it->items()) {
            TRY(auto p, as_unsigned(port, "workspace_ports", UINT16_MAX));
            s.workspace_ports[key] = static_cast<std::uint16_t>(p);
        }
    }
    if (auto it = value.find("preferred_port"); it != value.end() && !it->is_null()) {
        TRY(auto p, as_unsigned(*it, "preferred_port", UINT16_MAX));
        s.preferred_port = static_cast<std::uint16_t>(p);
    }
    return s;
}

Json to_json(const QuillionServerState& s) {
    Json j = Json::object();
    j["version"] = s.version;
    Json ports = Json::object();
    for (const auto& [key, port] : s.workspace_ports) ports[key] = port;
    j["workspace_ports"] = std::move(ports);
    j["preferred_port"] = s.preferred_port ? Json(*s.preferred_port) : Json(nullptr);
    return j;
}

Result<QuillionServerTokenStore> parse_quillion_server_tokens(const Json& value) {
    TRY_STATUS(require_object(value, "a token store object"));
    QuillionServerTokenStore store;
    if (auto it = value.find("version"); it != value.end()) {
        TRY(auto v, as_unsigned(*it, "version", UINT32_MAX));
        store.version = static_cast<std::uint32_t>(v);
    }
    if (auto it = value.find("workspaces"); it != value.end() && !it->is_null()) {
        TRY_STATUS(require_object(*it, "a map for `workspaces`"));
        for (const auto& [key, entry] : it->items()) {
            TRY_STATUS(require_object(entry, "a token entry"));
            QuillionServerTokens t;
            auto client = entry.find("client_token");
            auto host = entry.find("host_token");
            if (client == entry.end()) return make_error("missing field `client_token`");
            if (host == entry.end()) return make_error("missing field `host_token`");
            TRY(auto c, as_string(*client, "client_token"));
            TRY(auto h, as_string(*host, "host_token"));
            t.client_token = c;
            t.host_token = h;
            if (auto o = entry.find("owner_token"); o != entry.end() && !o->is_null()) {
                TRY(auto owner, as_string(*o, "owner_token"));
                t.owner_token = owner;
            }
            if (auto u = entry.find("updated_at"); u != entry.end()) {
                TRY(auto at, as_unsigned(*u, "updated_at", UINT64_MAX));
                t.updated_at = at;
            }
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
    if (missing) return QuillionServerState{};
    auto json = parse_json(text);
    if (!json.ok()) return make_error(fmt::format("Failed to parse {}: {}", path.string(), json.error()));
    auto state = parse_quillion_server_state(*json);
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
    return save(path, to_json(store), fs::perms(0600));
}

}  // namespace lanterna
