/*
 * Runs the engine's "mcp auth <name>" in a project folder, but only when that folder resolves
 * under a root that some known workspace authorizes. Three replaceable sources feed the check: the
 * workspace paths, the roots each workspace lists, and the location of the engine program. The
 * defaults read a state file, each workspace's configuration file and the environment.
 * set_mcp_auth_sources swaps individual sources under a mutex, and mcp_auth_sources hands out a
 * copy, so one run keeps a consistent set. opencode_mcp_auth checks the folder, then collects
 * roots, checks containment, checks the name, finds the program, and runs it.
 */
#include "content/mcp_auth.h"

#include <fmt/format.h>

#include <mutex>

#include "content/content_files.h"
#include "core/env.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "paths/paths.h"
#include "platform/process.h"

namespace lanterna {
namespace {

// The state file's `path` members, read directly; used until the workspace subsystem installs its loader.
Result<std::vector<std::string>> state_file_workspace_paths() {
    TRY(auto dir, app_data_dir());
    auto file = dir / "quillion-workspaces.json";
    // When there is no state file there are no workspaces, and the auth later fails with no
    // authorized roots.
    if (!entry_exists(file)) return std::vector<std::string>{};
    auto text = read_text_file(file);
    if (!text.ok()) return make_error(fmt::format("Failed to read {}: {}", file.string(), text.error()));
    auto parsed = parse_json(*text);
    if (!parsed.ok()) return make_error(fmt::format("Failed to parse {}: {}", file.string(), parsed.error()));
    auto workspaces = parsed->find("workspaces");
    if (!parsed->is_object() || workspaces == parsed->end() || !workspaces->is_array())
        return make_error(fmt::format("Failed to parse {}: missing field `workspaces`", file.string()));
    std::vector<std::string> paths;
    // Every workspace entry must be an object with a string path; one bad entry fails the whole
    // read rather than being skipped.
    for (const auto& workspace : *workspaces) {
        auto path = workspace.find("path");
        if (!workspace.is_object() || path == workspace.end() || !path->is_string())
            return make_error(fmt::format("Failed to parse {}: missing field `path`", file.string()));
        paths.push_back(path->get<std::string>());
    }
    return paths;
}

// ".opencode/quillion.json" of the folder, read directly; a missing file has no roots of its own.
Result<std::vector<std::string>> config_file_authorized_roots(const std::string& workspace_path) {
    // The workspace path is trimmed before the configuration file path is built from it.
    auto file = fs::path(trim(workspace_path)) / ".opencode" / "quillion.json";
    if (!entry_exists(file)) return std::vector<std::string>{};
    auto text = read_text_file(file);
    if (!text.ok()) return make_error(fmt::format("Failed to read {}: {}", file.string(), text.error()));
    auto parsed = parse_json(*text);
    if (!parsed.ok()) return make_error(fmt::format("Failed to parse {}: {}", file.string(), parsed.error()));
    std::vector<std::string> roots;
    if (!parsed->is_object()) return make_error(fmt::format("Failed to parse {}: expected an object", file.string()));
    auto found = parsed->find("authorizedRoots");
    // An absent or null authorizedRoots gives an empty list, which collect_authorized_roots
    // replaces with the workspace's own path.
    if (found == parsed->end() || found->is_null()) return roots;
    if (!found->is_array())
        return make_error(fmt::format("Failed to parse {}: `authorizedRoots` must be an array", file.string()));
    for (const auto& root : *found) {
        if (!root.is_string())
            return make_error(fmt::format("Failed to parse {}: `authorizedRoots` must hold strings", file.string()));
        roots.push_back(root.get<std::string>());
    }
    return roots;
}

// OPENCODE_BIN_PATH, then PATH; used until the engine runtime installs its own resolution.
Result<fs::path> env_engine_program() {
    std::vector<std::string> notes;
    // When OPENCODE_BIN_PATH is set but nothing is there, the search does not stop; a note is kept
    // and PATH is tried next.
    if (auto explicit_path = env_var("OPENCODE_BIN_PATH"); explicit_path && !is_blank(*explicit_path)) {
        fs::path candidate(trim(*explicit_path));
        if (entry_exists(candidate)) return candidate;
        notes.push_back(fmt::format("OPENCODE_BIN_PATH set but missing: {}", candidate.string()));
    }
    const std::string path_value = env_var("PATH").value_or("");
    std::string_view rest = path_value;
    while (!rest.empty()) {
        auto end = rest.find(':');
        auto dir = rest.substr(0, end);
        // Splits on ':'; the last piece has no colon, so the rest is used up. Empty pieces, as in
        // "a::b" or a leading colon, are skipped.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (dir.empty()) continue;
        auto candidate = fs::path(std::string(dir)) / "opencode";
        // Only existence is tested here, not whether the file can be executed.
        if (entry_exists(candidate)) return candidate;
    }
    notes.emplace_back("Not found on PATH");
    // The error text ends with every note, one per line, with the PATH note last.
    std::string text = "OpenCode CLI not found.\n\nNotes:";
    for (const auto& note : notes) text += "\n" + note;
    return make_error(text);
}

std::mutex sources_mutex;
// Starts from the defaults. set_mcp_auth_sources replaces only the members the caller filled in.
McpAuthSources installed_sources = default_mcp_auth_sources();

}  // namespace

McpAuthSources default_mcp_auth_sources() {
    return McpAuthSources{state_file_workspace_paths, config_file_authorized_roots, env_engine_program};
}

void set_mcp_auth_sources(McpAuthSources sources) {
    std::lock_guard lock(sources_mutex);
    // An empty function in the argument leaves the current source in place, so one subsystem can
    // install its piece without erasing another's.
    if (sources.workspace_paths) installed_sources.workspace_paths = std::move(sources.workspace_paths);
    if (sources.authorized_roots) installed_sources.authorized_roots = std::move(sources.authorized_roots);
    if (sources.engine_program) installed_sources.engine_program = std::move(sources.engine_program);
}

McpAuthSources mcp_auth_sources() {
    std::lock_guard lock(sources_mutex);
    return installed_sources;
}

Result<std::string> validate_mcp_server_name(const std::string& text) {
    auto name = trim(text);
    if (name.empty()) return make_error("server_name is required");
    // The name becomes a program argument; a leading '-' could be read as an option.
    if (name.front() == '-') return make_error("server_name must not start with '-'");
    for (char c : name) {
        bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        // For example, "my-server_2" passes, while "my server" fails on the space. The trimmed
        // name is what gets returned.
        if (!allowed) return make_error("server_name must be alphanumeric with '-' or '_'");
    }
    return name;
}

Result<std::vector<std::string>> collect_authorized_roots(const McpAuthSources& sources) {
    // A failure from any source aborts the whole collection.
    TRY(auto workspace_paths, sources.workspace_paths());
    std::vector<std::string> roots;
    for (const auto& path : workspace_paths) {
        TRY(auto listed, sources.authorized_roots(path));
        // A workspace that lists no roots authorizes its own path. For example, workspace /w with
        // no roots contributes "/w"; one that lists "/a" and " " contributes only "/a", because
        // blank roots are dropped after trimming.
        if (listed.empty()) listed.push_back(path);
        for (const auto& root : listed) {
            auto trimmed = trim(root);
            if (!trimmed.empty()) roots.push_back(std::move(trimmed));
        }
    }
    return roots;
}

bool is_within_authorized_root(const fs::path& canonical_project, const std::vector<std::string>& roots) {
    for (const auto& root : roots) {
        std::error_code ec;
        // Roots that cannot be resolved are skipped rather than failing the check.
        auto canonical_root = fs::canonical(fs::path(root), ec);
        if (ec) continue;
        if (path_within(canonical_project, canonical_root)) return true;
    }
    return false;
}

Result<ExecResult> opencode_mcp_auth(const std::string& project_dir, const std::string& server_name,
                                     const McpAuthSources& sources) {
    auto project_text = trim(project_dir);
    if (project_text.empty()) return make_error("project_dir is required");
    // Only a leading '/' counts as absolute.
    if (project_text.front() != '/') return make_error("project_dir must be an absolute path");
    TRY_STATUS(reject_nul(project_text, "project_dir"));
    std::error_code ec;
    // Canonicalizing resolves links and "..", so the root test compares real locations; a /w/link
    // pointing to /elsewhere is judged as /elsewhere.
    auto project = fs::canonical(fs::path(project_text), ec);
    if (ec) return make_error(fmt::format("Failed to resolve project_dir: {}", error_code_text(ec)));
    if (!is_dir(project)) return make_error("project_dir must be a directory");

    TRY(auto roots, collect_authorized_roots(sources));
    // The checks run in this order, so with no roots the server name and the program are never
    // examined.
    if (roots.empty()) return make_error("No authorized roots configured");
    if (!is_within_authorized_root(project, roots)) return make_error("project_dir is not within an authorized root");

    TRY(auto name, validate_mcp_server_name(server_name));
    TRY(auto program, sources.engine_program());

    SpawnOptions options;
    options.program = program.string();
    options.args = {"mcp", "auth", name};
    // The environment adjustments go to the child as changes, and the child runs in the resolved
    // project folder rather than the path as given.
    for (auto& [key, value] : child_env_adjustments()) options.env.push_back(EnvChange{key, value});
    options.cwd = project;
    auto run = run_process(options);
    // A failure to run at all is an error result. A nonzero exit is an ordinary answer with ok set
    // to false.
    if (!run.ok()) return make_error(fmt::format("Failed to run opencode mcp auth: {}", run.error()));
    ExecResult result;
    result.ok = run->success();
    // A run that reports no exit code gives status -1.
    result.status = run->exit_code.value_or(-1);
    // The output bytes are made valid UTF-8 so they can be placed in JSON strings.
    result.stdout_text = to_valid_utf8(run->stdout_bytes);
    result.stderr_text = to_valid_utf8(run->stderr_bytes);
    return result;
}

}  // namespace lanterna
