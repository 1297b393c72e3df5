#pragma once
// Adding and changing remote workspaces (a bare engine, or a workspace of another quillion server).
#include <optional>
#include <string>

#include "core/result.h"
#include "workspace/state.h"

namespace lanterna {

// The optional fields both commands take; none = absent or null.
struct RemoteFields {
    std::optional<std::string> base_url;
    std::optional<std::string> directory;
    std::optional<std::string> display_name;
    std::optional<std::string> remote_type;  // "opencode" or "quillion"
    std::optional<std::string> quillion_host_url;
    std::optional<std::string> quillion_token;
    std::optional<std::string> quillion_client_token;
    std::optional<std::string> quillion_host_token;
    std::optional<std::string> quillion_workspace_id;
    std::optional<std::string> quillion_workspace_name;
    std::optional<std::string> sandbox_backend;
    std::optional<std::string> sandbox_run_id;
    std::optional<std::string> sandbox_container_name;
};

// `base_url` is required here (an empty text fails with "baseUrl is required").
Result<WorkspaceList> workspace_create_remote(const RemoteFields& fields);
Result<WorkspaceList> workspace_update_remote(const std::string& workspace_id, const RemoteFields& fields);

// Pure: the trimmed text starts with exactly "http://" or "https://".
bool is_http_url(std::string_view text);
// Pure: builds the record to add (validation included); `created_at` is the time of creation.
Result<WorkspaceInfo> build_remote_workspace(const RemoteFields& fields, std::uint64_t created_at);
// Pure: applies the given fields to a remote record (validation included; nothing changes on failure).
Status apply_remote_update(WorkspaceInfo& info, const RemoteFields& fields);

}  // namespace lanterna
