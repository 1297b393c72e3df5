/*
 * Models the workspace list, converts it to and from the JSON state file, and loads, migrates and
 * saves that file in the app data directory. A load strictly parses the file, or gives the default
 * state when the file is absent. migrate_loaded_state then canonicalises local paths, re-derives
 * each id from the record's own fields, back-fills creation times and repairs the selected and
 * watched ids. A save serialises the whole state and replaces the file atomically with owner-only
 * mode, unless the file already holds those exact bytes. Ids are truncated SHA-256 digests of keys
 * built from the path or URL fields, so equal keys give equal ids.
 */
#include "workspace/state.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/record_fields.h"
#include "core/text.h"
#include "paths/paths.h"
#include "platform/real_path.h"

namespace lanterna {

namespace {

constexpr const char* kStateFileName = "quillion-workspaces.json";

// These are the only names opt_variant accepts for these two keys; anything else is a decoding
// error.
const std::vector<std::string> kWorkspaceTypes = {"local", "remote"};
const std::vector<std::string> kRemoteTypes = {"opencode", "quillion"};

// A key that must not be null when present.
Result<std::optional<std::string>> present_string(const RecordFields& f, std::string_view key) {
    // A missing key gives none, but a present JSON null fails with the type error instead of
    // reading as absent.
    const Json* v = f.find(key);
    if (!v) return std::optional<std::string>{};
    if (!v->is_string()) return make_error(invalid_type_text(*v, "a string"));
    return std::optional<std::string>{v->get<std::string>()};
}

}  // namespace

std::string_view workspace_type_name(WorkspaceType type) { return type == WorkspaceType::Remote ? "remote" : "local"; }
std::string_view remote_type_name(RemoteType type) { return type == RemoteType::Quillion ? "quillion" : "opencode"; }

Json workspace_info_to_json(const WorkspaceInfo& w) {
    Json j = Json::object();
    j["id"] = w.id;
    j["name"] = w.name;
    j["path"] = w.path;
    j["preset"] = w.preset;
    j["createdAt"] = w.created_at ? Json(*w.created_at) : Json(nullptr);
    j["workspaceType"] = workspace_type_name(w.workspace_type);
    j["remoteType"] = w.remote_type ? Json(remote_type_name(*w.remote_type)) : Json(nullptr);
    j["baseUrl"] = json_opt(w.base_url);
    j["directory"] = json_opt(w.directory);
    j["displayName"] = json_opt(w.display_name);
    j["quillionHostUrl"] = json_opt(w.quillion_host_url);
    j["quillionToken"] = json_opt(w.quillion_token);
    j["quillionClientToken"] = json_opt(w.quillion_client_token);
    j["quillionHostToken"] = json_opt(w.quillion_host_token);
    j["quillionWorkspaceId"] = json_opt(w.quillion_workspace_id);
    j["quillionWorkspaceName"] = json_opt(w.quillion_workspace_name);
    j["sandboxBackend"] = json_opt(w.sandbox_backend);
    j["sandboxRunId"] = json_opt(w.sandbox_run_id);
    j["sandboxContainerName"] = json_opt(w.sandbox_container_name);
    return j;
}

static Json workspaces_to_json(const std::vector<WorkspaceInfo>& list) {
    Json out = Json::array();
    for (const auto& w : list) out.push_back(workspace_info_to_json(w));
    return out;
}

Json workspace_state_to_json(const WorkspaceState& s) {
    Json j = Json::object();
    j["version"] = s.version;
    j["selectedWorkspaceId"] = s.selected_workspace_id;
    j["watchedWorkspaceId"] = s.watched_workspace_id;
    j["workspaces"] = workspaces_to_json(s.workspaces);
    return j;
}

Json workspace_list_to_json(const WorkspaceList& list) {
    Json j = Json::object();
    j["selectedId"] = list.selected_id;
    // watchedId is left out when there is none, while the state file always writes
    // watchedWorkspaceId, even when it is empty.
    if (list.watched_id) j["watchedId"] = *list.watched_id;
    j["workspaces"] = workspaces_to_json(list.workspaces);
    return j;
}

Result<WorkspaceInfo> workspace_info_from_json(const Json& value) {
    TRY(auto f, RecordFields::open(value, "WorkspaceInfo"));
    WorkspaceInfo w;
    TRY(w.id, f.string("id"));
    TRY(w.name, f.string("name"));
    TRY(w.path, f.string("path"));
    TRY(w.preset, f.string("preset"));
    TRY(w.created_at, f.opt_u64("createdAt"));
    // The string check comes first so that a present null fails with a type error; a missing key
    // keeps the Local default.
    if (const Json* type = f.find("workspaceType")) {
        if (!type->is_string()) return make_error(invalid_type_text(*type, "a string"));
        TRY(auto name, f.opt_variant("workspaceType", kWorkspaceTypes));
        w.workspace_type = *name == "remote" ? WorkspaceType::Remote : WorkspaceType::Local;
    }
    TRY(auto remote, f.opt_variant("remoteType", kRemoteTypes));
    if (remote) w.remote_type = *remote == "quillion" ? RemoteType::Quillion : RemoteType::OpenCode;
    TRY(w.base_url, f.opt_string("baseUrl"));
    TRY(w.directory, f.opt_string("directory"));
    TRY(w.display_name, f.opt_string("displayName"));
    TRY(w.quillion_host_url, f.opt_string("quillionHostUrl"));
    TRY(w.quillion_token, f.opt_string("quillionToken"));
    TRY(w.quillion_client_token, f.opt_string("quillionClientToken"));
    TRY(w.quillion_host_token, f.opt_string("quillionHostToken"));
    TRY(w.quillion_workspace_id, f.opt_string("quillionWorkspaceId"));
    TRY(w.quillion_workspace_name, f.opt_string("quillionWorkspaceName"));
    TRY(w.sandbox_backend, f.opt_string("sandboxBackend"));
    TRY(w.sandbox_run_id, f.opt_string("sandboxRunId"));
    TRY(w.sandbox_container_name, f.opt_string("sandboxContainerName"));
    return w;
}

Result<WorkspaceState> workspace_state_from_json(const Json& value) {
    TRY(auto f, RecordFields::open(value, "WorkspaceState"));
    WorkspaceState s;
    s.version = 0;  // a missing version reads as "older than current"
    if (f.find("version")) {
        // The value is limited to 255, so the narrowing cast below cannot wrap.
        TRY(auto version, f.unsigned_int("version", 255, "u8"));
        s.version = static_cast<std::uint8_t>(version);
    }
    // selectedWorkspaceId wins when both keys exist; "activeId" is read only when the newer key is
    // missing.
    TRY(auto selected, present_string(f, "selectedWorkspaceId"));
    if (!selected) {
        // Older files named the selection "activeId".
        TRY(auto active, present_string(f, "activeId"));
        selected = active;
    }
    // With neither key present, the selection reads as the empty string, which migration may fill
    // in later.
    s.selected_workspace_id = selected.value_or("");
    TRY(auto watched, present_string(f, "watchedWorkspaceId"));
    s.watched_workspace_id = watched.value_or("");
    const Json* list = f.find("workspaces");
    if (!list) return make_error("missing field `workspaces`");
    if (!list->is_array()) return make_error(invalid_type_text(*list, "a sequence"));
    // One malformed record fails the whole state; no record is skipped.
    for (const auto& item : *list) {
        TRY(auto info, workspace_info_from_json(item));
        s.workspaces.push_back(std::move(info));
    }
    return s;
}

Result<WorkspaceState> parse_workspace_state(std::string_view text) {
    TRY(auto json, parse_json(text));
    return workspace_state_from_json(json);
}

std::string serialize_workspace_state(const WorkspaceState& state) {
    return to_pretty_json(workspace_state_to_json(state));
}

// The result is always 15 characters: "ws_" followed by 12 hex digits.
std::string stable_workspace_id(std::string_view key) { return "ws_" + sha256_hex(key).substr(0, 12); }

std::string local_workspace_id(std::string_view normalized_path) { return stable_workspace_id(normalized_path); }

std::string remote_workspace_id(std::string_view base_url, const std::optional<std::string>& directory) {
    std::string key = "remote::" + std::string(base_url);
    if (directory) {
        auto dir = trim(*directory);
        if (!dir.empty()) key += "::" + dir;
    }
    return stable_workspace_id(key);
}

std::string quillion_workspace_id(std::string_view host_url, const std::optional<std::string>& workspace_id) {
    std::string key = "quillion::" + std::string(host_url);
    if (workspace_id) {
        auto id = trim(*workspace_id);
        if (!id.empty()) key += "::" + id;
    }
    return stable_workspace_id(key);
}

// A remote with an unset remote type takes the base-URL branch; missing URL fields count as "".
std::string derive_workspace_id(const WorkspaceInfo& w) {
    if (!w.is_remote()) return local_workspace_id(w.path);
    if (w.remote_type == RemoteType::Quillion)
        return quillion_workspace_id(w.quillion_host_url.value_or(""), w.quillion_workspace_id);
    return remote_workspace_id(w.base_url.value_or(""), w.directory);
}

std::string expand_home_prefix(std::string_view text) {
    std::string path(text);
    if (auto home = home_dir()) {
        if (path == "~") {
            path = home->string();
        } else if (starts_with(path, "~/") || starts_with(path, "~\\")) {
            auto rest = path.substr(2);
            // Extra separators are dropped, because joining an absolute rest such as "/docs" onto
            // home with operator/ would discard home; "~//docs" becomes home/"docs".
            auto first = rest.find_first_not_of("/\\");
            rest = first == std::string::npos ? std::string() : rest.substr(first);
            path = (*home / rest).string();
        }
    }
    return path;
}

std::string normalize_local_path(std::string_view text) {
    std::string path = expand_home_prefix(trim(text));
    if (path.empty()) return path;
    // When real_path gives no result, for example for a path that does not exist, the expanded
    // text is kept as it is.
    if (auto canonical = platform::real_path(path)) path = canonical->string();
    return to_valid_utf8(path);
}

Result<WorkspaceStatePath> workspace_state_path() {
    TRY(auto dir, app_data_dir());
    return WorkspaceStatePath{dir, dir / kStateFileName};
}

void migrate_loaded_state(WorkspaceState& s, std::uint64_t now) {
    bool migrated = false;
    for (auto& w : s.workspaces) {
        // The path is normalised before the id is derived, because a local id hashes the
        // normalised path; "~/proj" and its absolute form then get the same id.
        if (!w.is_remote()) w.path = normalize_local_path(w.path);
        auto derived = derive_workspace_id(w);
        if (derived == w.id) continue;
        // The selection and the watched id follow the renamed record, so neither points at an id
        // that no longer exists.
        if (s.selected_workspace_id == w.id) s.selected_workspace_id = derived;
        if (s.watched_workspace_id == w.id) s.watched_workspace_id = derived;
        w.id = std::move(derived);
        migrated = true;
    }
    // Workspaces without a time get distinct increasing times in list order.
    std::uint64_t n = s.workspaces.size();
    // Back-filled times stay below now. With now 1000 and three records, base is 997, and a second
    // record without a time gets 998. When now is at most n, the times start at 0.
    std::uint64_t base = now > n ? now - n : 0;
    for (std::uint64_t j = 0; j < n; ++j) {
        auto& w = s.workspaces[j];
        if (w.created_at) continue;
        w.created_at =
            base > std::numeric_limits<std::uint64_t>::max() - j ? std::numeric_limits<std::uint64_t>::max() : base + j;
    }
    // A version newer than the current one is kept, never lowered.
    if (s.version < kWorkspaceStateVersion) s.version = kWorkspaceStateVersion;
    // The first record is selected only when some id changed and no selection exists.
    if (migrated && s.selected_workspace_id.empty() && !s.workspaces.empty())
        s.selected_workspace_id = s.workspaces.front().id;
    // A blank or unknown watched id falls back to the selection, which may itself be empty.
    if (s.watched_workspace_id.empty() || !has_workspace(s, s.watched_workspace_id))
        s.watched_workspace_id = s.selected_workspace_id;
}

Result<WorkspaceState> load_workspace_state() {
    TRY(auto where, workspace_state_path());
    std::error_code ec;
    // symlink_status inspects the link itself, so only an absent entry, or a failure to read the
    // status, yields the default state.
    auto status = fs::symlink_status(where.file, ec);
    if (ec || status.type() == fs::file_type::not_found) return WorkspaceState{};
    // A directory at the file's location is reported in the same "Failed to read" form, with the
    // EISDIR text.
    auto text = is_dir(where.file) ? Result<std::string>(make_error(errno_text(EISDIR))) : read_file(where.file);
    if (!text.ok()) return make_error(fmt::format("Failed to read {}: {}", where.file.string(), text.error()));
    auto state = parse_workspace_state(*text);
    if (!state.ok()) return make_error(fmt::format("Failed to parse {}: {}", where.file.string(), state.error()));
    // Migration runs on every load but is not written back here; it persists only when a caller
    // saves.
    migrate_loaded_state(*state, now_ms());
    return std::move(state).value();
}

Status save_workspace_state(const WorkspaceState& state) {
    TRY(auto where, workspace_state_path());
    auto made = create_dirs(where.data_dir);
    if (!made.ok()) return make_error(fmt::format("Failed to create {}: {}", where.data_dir.string(), made.error()));
    auto bytes = serialize_workspace_state(state);
    // Most saves (every bootstrap) change nothing: skip the replace and its flush when the file already holds
    // exactly these bytes with the owner-only mode.
    std::error_code ec;
    // The type, mode and size are compared before the contents are read. A mode other than 0600
    // forces the rewrite, which also resets the mode.
    auto current = fs::symlink_status(where.file, ec);
    if (!ec && current.type() == fs::file_type::regular &&
        (current.permissions() & fs::perms::mask) == fs::perms(0600) && fs::file_size(where.file, ec) == bytes.size() &&
        !ec) {
        auto existing = read_file(where.file);
        if (existing.ok() && *existing == bytes) return ok_status();
    }
    // Remote tokens live in this file: owner-only, and replaced whole so no reader meets half a file.
    auto written = write_file_atomic(where.file, bytes, fs::perms(0600));
    if (!written.ok()) return make_error(fmt::format("Failed to write {}: {}", where.file.string(), written.error()));
    return ok_status();
}

WorkspaceList workspace_list(WorkspaceState state) {
    WorkspaceList list;
    list.selected_id = std::move(state.selected_workspace_id);
    // A blank watched id, including whitespace only, becomes none in the answer.
    if (!is_blank(state.watched_workspace_id)) list.watched_id = std::move(state.watched_workspace_id);
    list.workspaces = std::move(state.workspaces);
    return list;
}

const WorkspaceInfo* find_workspace(const WorkspaceState& state, std::string_view id) {
    for (const auto& w : state.workspaces)
        if (w.id == id) return &w;
    return nullptr;
}

WorkspaceInfo* find_workspace(WorkspaceState& state, std::string_view id) {
    for (auto& w : state.workspaces)
        if (w.id == id) return &w;
    return nullptr;
}

bool has_workspace(const WorkspaceState& state, std::string_view id) { return find_workspace(state, id) != nullptr; }

void upsert_workspace(WorkspaceState& state, WorkspaceInfo info) {
    // Every entry with that id is erased before the append, so the updated record always ends up
    // last.
    std::erase_if(state.workspaces, [&](const WorkspaceInfo& w) { return w.id == info.id; });
    state.workspaces.push_back(std::move(info));
}

WorkspaceInfo make_local_workspace(std::string name, std::string normalized_path, std::string preset,
                                   std::uint64_t created_at) {
    WorkspaceInfo w;
    // The id hashes the given path, so the caller must pass it already normalised; otherwise the
    // next load's migration derives a different id and renames the record.
    w.id = local_workspace_id(normalized_path);
    w.name = std::move(name);
    w.path = std::move(normalized_path);
    w.preset = std::move(preset);
    w.created_at = created_at;
    w.workspace_type = WorkspaceType::Local;
    return w;
}

}  // namespace lanterna
