/*
 * Turns caller-supplied fields into a remote workspace record and stores it in the workspace state
 * file. build_remote_workspace and apply_remote_update trim each text and treat blank as absent.
 * They check URL prefixes and derive the name and, on creation, the id. workspace_create_remote
 * and workspace_update_remote wrap them in a load, change and save of the whole state, and answer
 * with the resulting list. A progress message is logged at the start and on success.
 */
#include "workspace/remote_commands.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"
#include "workspace/progress.h"

namespace lanterna {

namespace {

// Trimmed; blank counts as absent.
std::optional<std::string> trimmed(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto t = trim(*value);
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<RemoteType> remote_type_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Only the exact, case-sensitive text "quillion" selects Quillion; "opencode", unknown values
    // and even "" give OpenCode. Only an absent field leaves the type unset.
    return *text == "quillion" ? RemoteType::Quillion : RemoteType::OpenCode;
}

}  // namespace

bool is_http_url(std::string_view text) {
    auto t = trim(text);
    return starts_with(t, "http://") || starts_with(t, "https://");
}

Result<WorkspaceInfo> build_remote_workspace(const RemoteFields& f, std::uint64_t created_at) {
    // A missing and a blank base_url both end in "baseUrl is required", because value_or("") and
    // trim meet at the empty string.
    auto base_url = trim(f.base_url.value_or(""));
    if (base_url.empty()) return make_error("baseUrl is required");
    if (!is_http_url(base_url)) return make_error("baseUrl must start with http:// or https://");

    WorkspaceInfo w;
    w.directory = trimmed(f.directory);
    w.display_name = trimmed(f.display_name);
    w.quillion_host_url = trimmed(f.quillion_host_url);
    w.quillion_token = trimmed(f.quillion_token);
    w.quillion_client_token = trimmed(f.quillion_client_token);
    w.quillion_host_token = trimmed(f.quillion_host_token);
    w.remote_type = remote_type_of(f.remote_type);
    // A Quillion remote keys its id on the host URL plus the remote workspace id; any other remote
    // keys it on the base URL plus the directory, so one server with two directories yields two
    // records.
    bool quillion = w.remote_type == RemoteType::Quillion;
    if (quillion) {
        if (!w.quillion_host_url) return make_error("quillionHostUrl is required for Lanterna remote");
        if (!is_http_url(*w.quillion_host_url))
            return make_error("quillionHostUrl must start with http:// or https://");
        w.id = quillion_workspace_id(*w.quillion_host_url, f.quillion_workspace_id);
    } else {
        w.id = remote_workspace_id(base_url, w.directory);
    }

    if (f.quillion_workspace_name && !is_blank(*f.quillion_workspace_name))
        w.name = *f.quillion_workspace_name;
    else if (w.display_name)
        w.name = *w.display_name;
    else if (quillion)
        w.name = *w.quillion_host_url;
    else
        w.name = base_url;

    w.path = w.directory.value_or("");
    w.preset = "remote";
    w.created_at = created_at;
    w.workspace_type = WorkspaceType::Remote;
    w.base_url = base_url;
    // These two are stored as given, not through trimmed(), unlike the neighbouring text fields.
    w.quillion_workspace_id = f.quillion_workspace_id;
    w.quillion_workspace_name = f.quillion_workspace_name;
    w.sandbox_backend = trimmed(f.sandbox_backend);
    w.sandbox_run_id = trimmed(f.sandbox_run_id);
    w.sandbox_container_name = trimmed(f.sandbox_container_name);
    return w;
}

Result<WorkspaceList> workspace_create_remote(const RemoteFields& fields) {
    workspace_progress("create remote request");
    // A validation failure returns here, before the state file is read or written.
    TRY(auto info, build_remote_workspace(fields, now_ms()));
    TRY(auto state, load_workspace_state());
    // The id is copied out because info is moved into the state on the next line.
    auto id = info.id;
    // An existing record with the same derived id is replaced and moves to the end, so adding the
    // same server and directory twice keeps one entry.
    upsert_workspace(state, std::move(info));
    state.selected_workspace_id = id;
    TRY_STATUS(save_workspace_state(state));
    workspace_progress(fmt::format("create remote complete: {}", id));
    return workspace_list(std::move(state));
}

Status apply_remote_update(WorkspaceInfo& info, const RemoteFields& f) {
    WorkspaceInfo w = info;  // work on a copy: a validation failure changes nothing
    // Blank leaves the field as it is.
    auto set_if_given = [](std::optional<std::string>& field, const std::optional<std::string>& value) {
        if (auto t = trimmed(value)) field = *t;
    };
    // Blank clears the field.
    auto set_or_clear = [](std::optional<std::string>& field, const std::optional<std::string>& value) {
        if (value) field = trimmed(value);
    };

    if (auto url = trimmed(f.base_url)) {
        if (!is_http_url(*url)) return make_error("baseUrl must start with http:// or https://");
        w.base_url = *url;
    }
    // A present but blank directory clears both directory and path to "".
    if (f.directory) {
        w.directory = trimmed(f.directory);
        w.path = w.directory.value_or("");
    }
    if (auto name = trimmed(f.display_name)) {
        w.display_name = *name;
        w.name = *name;
    }
    // A present "" also sets OpenCode here. The id is not recomputed in this function; the next
    // load's migrate_loaded_state derives it again from these fields and moves the selected and
    // watched ids with it.
    if (f.remote_type) w.remote_type = remote_type_of(f.remote_type);
    if (auto url = trimmed(f.quillion_host_url)) {
        if (!is_http_url(*url)) return make_error("quillionHostUrl must start with http:// or https://");
        w.quillion_host_url = *url;
    }
    set_or_clear(w.quillion_token, f.quillion_token);
    set_or_clear(w.quillion_client_token, f.quillion_client_token);
    set_or_clear(w.quillion_host_token, f.quillion_host_token);
    set_or_clear(w.quillion_workspace_id, f.quillion_workspace_id);
    if (auto name = trimmed(f.quillion_workspace_name)) {
        w.quillion_workspace_name = *name;
        // The Quillion workspace name becomes the record's name only while no display name is set.
        if (!w.display_name) w.name = *name;
    }
    set_if_given(w.sandbox_backend, f.sandbox_backend);
    set_if_given(w.sandbox_run_id, f.sandbox_run_id);
    set_if_given(w.sandbox_container_name, f.sandbox_container_name);
    // The caller's record is replaced only after every check above has passed.
    info = std::move(w);
    return ok_status();
}

Result<WorkspaceList> workspace_update_remote(const std::string& workspace_id, const RemoteFields& fields) {
    workspace_progress(fmt::format("update remote request: {}", workspace_id));
    TRY(auto state, load_workspace_state());
    auto id = trim(workspace_id);
    // The state is loaded before this check, so a load failure is reported ahead of a blank id.
    if (id.empty()) return make_error("workspaceId is required");
    WorkspaceInfo* info = find_workspace(state, id);
    if (!info) return make_error("Unknown workspaceId");
    if (!info->is_remote()) return make_error("workspaceId is not remote");
    TRY_STATUS(apply_remote_update(*info, fields));
    // The file is written only after a successful update; any earlier error leaves it untouched.
    TRY_STATUS(save_workspace_state(state));
    workspace_progress(fmt::format("update remote complete: {}", id));
    return workspace_list(std::move(state));
}

}  // namespace lanterna
