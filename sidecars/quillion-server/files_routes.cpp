// The shared inbox (files a person hands to the workspace) and the artifacts (files the agent leaves for the
// person). Both are plain folders of the workspace, so the agent reads and writes them like any other file.
#include <fmt/format.h>

#include <algorithm>

#include "common/answers.h"
#include "core/text.h"
#include "quillion-server/api.h"
#include "quillion-server/contained.h"
#include "quillion-server/files_download.h"
#include "quillion-server/files_routes.h"
#include "quillion-server/multipart.h"
#include "quillion-server/routes.h"

namespace lanterna::server_program {
namespace {

using sidecar::error_answer;

// Maps a PathFault to a status and error code: invalid gives 400, missing 404, exists 409 and
// too_large 413. io, and any value the switch does not name, fall through to 500 storage_error.
net::Response path_refusal(PathFault fault, const std::string& message) {
    switch (fault) {
        case PathFault::invalid: return error_answer(400, "invalid_path", message);
        case PathFault::missing: return error_answer(404, "not_found", message);
        case PathFault::exists: return error_answer(409, "conflict", message);
        case PathFault::too_large: return error_answer(413, "payload_too_large", message);
        case PathFault::io: break;
    }
    return error_answer(500, "storage_error", message);
}

// Splits on either '/' or '\\', so "a\\b.txt" yields "b.txt". A path ending in a separator gives
// an empty string.
std::string last_component(std::string_view path) {
    auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// relative is not cleaned here; upload and download pass it through clean_relative_path first.
std::string inside(std::string_view folder, std::string_view relative) {
    return fmt::format("{}/{}", folder, relative);
}

// The uploaded file's place in the inbox: `path` when given (a trailing "/" names a folder for the file's own
// name), else the file's own name without any folders a client sent along.
Result<std::string> upload_target(const MultipartPart& file, const MultipartPart* path) {
    // The path field is trimmed, so a path made only of blanks counts as not given.
    std::string given = path ? trim(path->body) : std::string();
    std::string name = file.filename ? last_component(*file.filename) : std::string();
    // A given path that does not end in '/' is used as it stands and the file's own name is
    // ignored. For example, path "docs/x.pdf" stays "docs/x.pdf", while path "docs/" with filename
    // "a.pdf" becomes "docs/a.pdf".
    if (!given.empty() && given.back() != '/') return clean_relative_path(given);
    // This line is reached with an empty path or a folder path; in both cases the file's name has
    // to supply the last component.
    if (name.empty()) return make_error("the file has no name; send a `path` for it");
    return clean_relative_path(given + name);
}

// Parses the whole buffered body as multipart. It takes exactly one `file` part and at most one
// `path` part, skips any other fields, and writes the file under the inbox folder.
net::Response upload(WorkspaceCall& call) {
    auto boundary = multipart_boundary(call.request.header("Content-Type"));
    if (!boundary) return error_answer(400, "invalid_request", boundary.error());
    auto parts = parse_multipart(call.request.body, *boundary);
    if (!parts) return error_answer(400, "invalid_request", parts.error());
    const MultipartPart* file = nullptr;
    const MultipartPart* path = nullptr;
    for (const auto& part : *parts) {
        // Picks which pointer this part fills; a second part with the same name is refused instead
        // of replacing the first.
        const MultipartPart** slot = part.name == "file" ? &file : part.name == "path" ? &path : nullptr;
        if (!slot) continue;
        if (*slot) return error_answer(400, "invalid_request", fmt::format("send one `{}` per upload", part.name));
        *slot = &part;
    }
    if (!file) return error_answer(400, "invalid_request", "file is required");
    // This checks the part's own bytes. The route's body limit, kInboxMaxUploadBody, leaves extra
    // room for the multipart framing.
    if (file->body.size() > kInboxMaxFileBytes)
        return error_answer(413, "payload_too_large",
                            fmt::format("the file is larger than the {} bytes the inbox accepts", kInboxMaxFileBytes));
    auto target = upload_target(*file, path);
    if (!target) return error_answer(400, "invalid_path", target.error());
    PathFault fault{};
    // The call sets fault when it fails, and path_refusal uses that fault to choose the status.
    auto written = write_new_contained_file(call.workspace.directory, inside(kInboxFolder, *target), file->body,
                                            fs::perms(0644), fault);
    if (!written) return path_refusal(fault, written.error());
    Json body = Json::object();
    body["ok"] = true;
    // Cuts the leading kInboxFolder and its '/' from the written path, so the answer uses the same
    // inbox-relative paths as list_inbox.
    body["path"] = written->substr(kInboxFolder.size() + 1);
    body["bytes"] = file->body.size();
    return sidecar::json_answer(201, body);
}

// The folder's files, newest first (then by path).
Result<std::vector<ContainedEntry>> newest_first(const ServedWorkspace& workspace, std::string_view folder,
                                                 PathFault& fault) {
    TRY(auto entries, list_contained_files(workspace.directory, folder, ListLimits{}, fault));
    // Entries with equal modification times fall back to path order, so the order does not change
    // between calls on unchanged files.
    std::sort(entries.begin(), entries.end(), [](const ContainedEntry& a, const ContainedEntry& b) {
        if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
        return a.path < b.path;
    });
    return entries;
}

// Each item's path is relative to the inbox, and contentType is guessed from the name alone.
net::Response list_inbox(WorkspaceCall& call) {
    PathFault fault{};
    auto entries = newest_first(call.workspace, kInboxFolder, fault);
    if (!entries) return path_refusal(fault, entries.error());
    Json items = Json::array();
    for (const auto& entry : *entries) {
        Json item = Json::object();
        item["path"] = entry.path;
        item["name"] = last_component(entry.path);
        item["bytes"] = entry.bytes;
        item["modifiedAt"] = entry.modified_ms;
        item["contentType"] = content_type_for(entry.path);
        items.push_back(std::move(item));
    }
    Json body = Json::object();
    body["items"] = std::move(items);
    return sidecar::json_answer(200, body);
}

// Unlike the inbox listing, `id` holds the artifacts-relative path, while `path` adds the
// artifacts folder in front to give a workspace-relative path.
net::Response list_artifacts(WorkspaceCall& call) {
    PathFault fault{};
    auto entries = newest_first(call.workspace, kArtifactsFolder, fault);
    if (!entries) return path_refusal(fault, entries.error());
    Json items = Json::array();
    for (const auto& entry : *entries) {
        Json item = Json::object();
        item["id"] = entry.path;
        item["name"] = last_component(entry.path);
        item["path"] = inside(kArtifactsFolder, entry.path);
        item["bytes"] = entry.bytes;
        item["modifiedAt"] = entry.modified_ms;
        item["contentType"] = content_type_for(entry.path);
        items.push_back(std::move(item));
    }
    Json body = Json::object();
    body["items"] = std::move(items);
    return sidecar::json_answer(200, body);
}

// GET {folder}/{relative path}: the file as a download.
net::Response download(WorkspaceCall& call, std::string_view folder) {
    // params.at(0) is the text matched by the route's {*}, and it is cleaned before being joined
    // to folder.
    const std::string& relative = call.params.at(0);
    auto clean = clean_relative_path(relative);
    if (!clean) return error_answer(400, "invalid_path", clean.error());
    PathFault fault{};
    auto file = open_contained_file(call.workspace.directory, inside(folder, *clean), fault);
    if (!file) {
        // A missing file gets a message naming the cleaned path; every other fault keeps the
        // opener's own message.
        if (fault == PathFault::missing) return error_answer(404, "not_found", fmt::format("no file {}", *clean));
        return path_refusal(fault, file.error());
    }
    // Only the last component names the download, so the disposition never carries folders.
    return file_download(std::move(*file), last_component(*clean));
}

}  // namespace

// upload alone gets a body limit, kInboxMaxUploadBody. The two download routes share download,
// each with its folder bound in a lambda.
std::vector<WorkspaceRoute> files_routes() {
    return {
        {"POST", "inbox", upload, kInboxMaxUploadBody},
        {"GET", "inbox", list_inbox},
        {"GET", "inbox/{*}", [](WorkspaceCall& call) { return download(call, kInboxFolder); }},
        {"GET", "artifacts", list_artifacts},
        {"GET", "artifacts/{*}", [](WorkspaceCall& call) { return download(call, kArtifactsFolder); }},
    };
}

}  // namespace lanterna::server_program
