// The workspace's configuration and engine files: configuration, engine configuration files, plugins, skills,
// agents, MCP servers, commands, and the engine reload that makes the engine read them again.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "common/answers.h"
#include "common/engine.h"
#include "content/content_files.h"
#include "content/engine_config.h"
#include "content/skill_commands.h"
#include "content/skill_roots.h"
#include "content/skill_text.h"
#include "content/slash_commands.h"
#include "core/files.h"
#include "core/text.h"
#include "paths/paths.h"
#include "quillion-server/api.h"
#include "quillion-server/contained.h"
#include "quillion-server/content_config.h"
#include "quillion-server/content_engine.h"
#include "quillion-server/routes.h"
#include "workspace/quillion_config.h"

namespace lanterna::server_program {
namespace {

using sidecar::error_answer;
using sidecar::json_answer;

// Skill bundles carry whole folders of text.
constexpr std::uint64_t kSkillMaxBody = 8ull * 1024 * 1024;

// One writer at a time for the files these routes change, so two patches never interleave their
// read-merge-write.
std::mutex& write_mutex() {
    // A function-local static, built on first use; patch_config, delete_mcp, delete_mcp_auth,
    // save_skill and delete_skill each hold it for their whole read-change-write, and
    // save_skill_bundle runs under the lock its caller took.
    static std::mutex mutex;
    return mutex;
}

// Collaborators see secrets masked: config_answer, get_opencode_config and get_mcp all branch on
// this.
bool is_collaborator(const WorkspaceCall& call) { return call.caller.kind == CallerKind::Collaborator; }

// Any file that fails to load or cannot be edited becomes a 422 `config_invalid`, with the
// loader's message and the offending file under `details.file`.
net::Response file_problem(const FileProblem& problem) {
    Json body = Json::object();
    body["code"] = "config_invalid";
    body["message"] = problem.message;
    body["details"] = Json{{"file", problem.file}};
    return json_answer(422, body);
}

// Read, write and listing failures, as opposed to bad input, all come back as 500 `storage_error`.
net::Response storage_error(const std::string& message) { return error_answer(500, "storage_error", message); }

// Only the text "true", in any case and with surrounding space trimmed, turns a flag on; "  TRUE "
// counts, while "1", "yes", an empty value or a missing parameter all read as false.
bool query_flag(const net::Request& request, std::string_view name) {
    auto value = request.query_param(name);
    return value && to_lower_ascii(trim(*value)) == "true";
}

// ---- configuration ----

struct WorkspaceFiles {
    // The project engine configuration, the global engine configuration, and the workspace's own
    // configuration file, filled in that order by load_all.
    LoadedFile opencode, global, quillion;
};

// Stops at the first problem. A project path that cannot be worked out is reported against the
// workspace directory itself. When no global path can be worked out, the global side is skipped
// and `files.global` stays default. The workspace file's result is returned last, so no problem
// from any of the three means success.
std::optional<FileProblem> load_all(const WorkspaceCall& call, WorkspaceFiles& files) {
    const auto& dir = call.workspace.directory;
    auto project_path = opencode_config_path("project", dir);
    if (!project_path) return FileProblem{dir, project_path.error()};
    if (auto problem = load_engine_config(*project_path, files.opencode)) return problem;
    if (auto global_path = opencode_config_path("global", dir)) {
        if (auto problem = load_engine_config(*global_path, files.global)) return problem;
    }
    return load_quillion_file(dir, files.quillion);
}

// Each file is reported with its path and whether it exists, so a client can tell a default value
// from one read off disk.
Json file_state(const LoadedFile& file) { return Json{{"path", file.path.string()}, {"exists", file.exists}}; }

Json config_answer(const WorkspaceCall& call, const WorkspaceFiles& files) {
    // A global or project value that is not an object is layered as an empty object. The global
    // one goes first and the project one second.
    Json effective = layer_configs(files.global.value.is_object() ? files.global.value : Json::object(),
                                   files.opencode.value.is_object() ? files.opencode.value : Json::object());
    Json body = Json::object();
    body["workspaceId"] = call.workspace.id;
    // The workspace file's value is passed through unmasked in both branches; only the engine
    // values are masked.
    body["opencode"] = is_collaborator(call) ? mask_secrets(files.opencode.value) : files.opencode.value;
    body["quillion"] = files.quillion.value;
    body["effectiveOpencode"] = is_collaborator(call) ? mask_secrets(effective) : effective;
    body["files"] = Json{{"opencode", file_state(files.opencode)}, {"quillion", file_state(files.quillion)}};
    return body;
}

// Read-only: loads all three files under no lock and answers with the same body a successful patch
// returns.
net::Response get_config(WorkspaceCall& call) {
    WorkspaceFiles files;
    if (auto problem = load_all(call, files)) return file_problem(*problem);
    return json_answer(200, config_answer(call, files));
}

// Body shape is checked before the lock is taken. Only `opencode` and `quillion` keys are allowed,
// and each must be an object, so `{"other": {}}` or `{"opencode": 1}` gets a 400 without touching
// the disk.
net::Response patch_config(WorkspaceCall& call) {
    auto body = sidecar::json_object_body(call.request);
    if (!body) return sidecar::bad_request(make_error(body.error()));
    for (const auto& [key, value] : body->items()) {
        if (key != "opencode" && key != "quillion")
            return error_answer(400, "invalid_request",
                                fmt::format("`{}` cannot be changed here; only `opencode` and `quillion` can", key));
        if (!value.is_object()) return error_answer(400, "invalid_request", fmt::format("`{}` must be an object", key));
    }
    std::lock_guard lock(write_mutex());
    WorkspaceFiles files;
    // The files are reloaded under the lock, so the merge below starts from what is on disk now
    // rather than from an earlier read.
    if (auto problem = load_all(call, files)) return file_problem(*problem);

    // Everything is checked before anything is written, so a refused patch changes neither file.
    std::optional<std::string> opencode_text, quillion_text;
    if (body->contains("opencode")) {
        Json patch = (*body)["opencode"];
        // The patch is adjusted against the loaded values before it is merged, so the merge and
        // the change test below see the adjusted patch.
        restore_masked(patch, files.opencode.value);
        // A missing file starts from an object holding only `$schema`, so a newly created file
        // carries the schema reference.
        Json next = files.opencode.exists ? files.opencode.value : Json{{"$schema", kEngineConfigSchemaUrl}};
        merge_patch(next, patch);
        // A patch that changes nothing leaves the file as it is, comments included.
        if (!files.opencode.exists || next != files.opencode.value) {
            // Given the loaded file, the patch and the merged result it must match; its failure is
            // reported as a 422 against that file, not as a storage error.
            auto text = patched_engine_config_text(files.opencode, patch, next);
            if (!text) return file_problem({files.opencode.path.string(), text.error()});
            opencode_text = std::move(text).value();
            // The in-memory value is updated now so the final answer shows the new configuration
            // without a reread.
            files.opencode.value = std::move(next);
        }
    }
    if (body->contains("quillion")) {
        Json next = files.quillion.value;
        merge_patch(next, (*body)["quillion"]);
        // The workspace file is validated as a whole after merging; an invalid result is the
        // caller's error (400), unlike an engine file that cannot be edited (422).
        auto checked = check_quillion_config(next);
        if (!checked)
            return error_answer(400, "invalid_request",
                                fmt::format("the workspace configuration would not be valid: {}", checked.error()));
        if (!files.quillion.exists || next != files.quillion.value) {
            // This file is always rewritten whole as pretty JSON, unlike the engine file, whose
            // text is edited.
            quillion_text = to_pretty_json(next);
            files.quillion.value = std::move(next);
        }
    }
    // Writes happen only after both files have been prepared. The engine file is written first,
    // then the workspace file.
    if (opencode_text) {
        auto written = write_file_atomic(files.opencode.path, *opencode_text);
        if (!written)
            return storage_error(fmt::format("Failed to write {}: {}", files.opencode.path.string(), written.error()));
        files.opencode.exists = true;
    }
    if (quillion_text) {
        auto made = create_dirs(files.quillion.path.parent_path());
        // When the parent folders cannot be made, the ternary carries that error into `written`.
        // The file is written owner-only (0600).
        auto written = made ? write_file_atomic(files.quillion.path, *quillion_text, fs::perms(0600)) : made;
        if (!written)
            return storage_error(fmt::format("Failed to write {}: {}", files.quillion.path.string(), written.error()));
        files.quillion.exists = true;
    }
    // Built from the in-memory values just updated; nothing is reread from disk.
    return json_answer(200, config_answer(call, files));
}

net::Response get_opencode_config(WorkspaceCall& call) {
    // Scope defaults to "project". An error whose text starts with "scope" is treated as a bad
    // scope (400); any other error as a storage failure (500).
    std::string scope = call.request.query_param("scope").value_or("project");
    auto file = read_opencode_config(scope, call.workspace.directory);
    if (!file) {
        if (starts_with(file.error(), "scope")) return error_answer(400, "invalid_request", file.error());
        return storage_error(file.error());
    }
    Json body = opencode_config_file_json(*file);
    // The text is shown as it stands, secrets included; a collaborator gets the parsed values masked instead.
    if (is_collaborator(call) && file->content) {
        LoadedFile loaded;
        // load_engine_config returns a problem on failure, so no problem means the file parsed;
        // unparsable text gives `content: null` rather than the raw text with its secrets.
        bool readable = !load_engine_config(file->path, loaded);
        // The masked values replace the raw text as pretty JSON with a trailing newline, so the
        // file's comments and layout are not shown to collaborators.
        body["content"] = readable ? Json(to_pretty_json(mask_secrets(loaded.value)) + "\n") : Json(nullptr);
        body["masked"] = true;
    }
    return json_answer(200, body);
}

// ---- engine files ----

// The project side and, when asked, the global side (global first: that is the order the engine reads them).
struct Sides {
    // Filled global first, then project, so later code that walks the list forward lets project
    // values come last.
    std::vector<EngineSide> list;
    // Set by any side that fails to load; when both fail, the project's problem, recorded second,
    // is the one kept.
    std::optional<FileProblem> problem;
};

// Callers must check `problem` before using `list`, because a side that fails to load is left out
// of the list rather than reported there.
Sides engine_sides(const WorkspaceCall& call, bool include_global) {
    Sides out;
    auto side_of = [&](const std::string& scope) -> std::optional<EngineSide> {
        auto path = opencode_config_path(scope, call.workspace.directory);
        // A missing path is not an error, only an absent side.
        if (!path) return std::nullopt;  // no home folder: no global side
        LoadedFile loaded;
        if (auto problem = load_engine_config(*path, loaded)) {
            out.problem = problem;
            return std::nullopt;
        }
        // The project side's folder is the workspace's `.opencode` folder, while the global side's
        // is the folder holding its configuration file.
        fs::path folder = scope == "project" ? fs::path(call.workspace.directory) / ".opencode" : path->parent_path();
        return EngineSide{scope, *path, loaded.value, folder};
    };
    if (include_global)
        if (auto side = side_of("global")) out.list.push_back(std::move(*side));
    if (auto side = side_of("project")) out.list.push_back(std::move(*side));
    return out;
}

net::Response get_plugins(WorkspaceCall& call) {
    // The global side is included only with `includeGlobal=true`. Items keep side order (global
    // first), and `loadOrder` is computed from that combined list.
    auto sides = engine_sides(call, query_flag(call.request, "includeGlobal"));
    if (sides.problem) return file_problem(*sides.problem);
    std::vector<Json> items;
    for (const auto& side : sides.list)
        for (auto& item : plugin_items(side)) items.push_back(std::move(item));
    Json body = Json::object();
    body["items"] = items;
    body["loadOrder"] = plugin_load_order(items);
    return json_answer(200, body);
}

net::Response get_agents(WorkspaceCall& call) {
    // Both sides are always read here, whatever the query says.
    auto sides = engine_sides(call, true);
    if (sides.problem) return file_problem(*sides.problem);
    // The project's definition of a name wins over the user's.
    std::vector<Json> items;
    std::vector<std::string> names;
    // Walking the list backwards visits the project side first, so the first name seen is kept. A
    // "review" agent defined in both places comes out once, with the project's definition; the
    // result is then ordered by name.
    for (auto side = sides.list.rbegin(); side != sides.list.rend(); ++side) {
        for (auto& item : agent_items(*side)) {
            auto name = item["name"].get<std::string>();
            if (std::find(names.begin(), names.end(), name) != names.end()) continue;
            names.push_back(name);
            items.push_back(std::move(item));
        }
    }
    std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
        return a["name"].get<std::string>() < b["name"].get<std::string>();
    });
    return json_answer(200, Json{{"items", items}});
}

net::Response get_commands(WorkspaceCall& call) {
    // Scope defaults to "workspace". An error from commands_dir is treated as a bad scope (400),
    // while a failed listing is a storage error (500).
    std::string scope = call.request.query_param("scope").value_or("workspace");
    auto folder = commands_dir(scope, call.workspace.directory);
    if (!folder) return error_answer(400, "invalid_request", folder.error());
    auto names = opencode_command_list(scope, call.workspace.directory);
    if (!names) return storage_error(names.error());
    Json items = Json::array();
    for (const auto& name : *names) {
        auto record = command_record(*folder, name);
        // A command whose record cannot be built is left out without failing the request.
        if (record) items.push_back(std::move(record).value());
    }
    return json_answer(200, Json{{"items", items}});
}

// ---- MCP servers ----

net::Response get_mcp(WorkspaceCall& call) {
    // Both sides are always read, and the `tools` sections are layered global first, then project;
    // the layered result is given to every side's items.
    auto sides = engine_sides(call, true);
    if (sides.problem) return file_problem(*sides.problem);
    Json tools = Json::object();
    for (const auto& side : sides.list)
        if (side.config.is_object() && side.config.contains("tools"))
            tools = layer_configs(tools, side.config["tools"]);
    Json body = Json{{"workspace", Json::array()}, {"global", Json::array()}};
    for (const auto& side : sides.list) {
        for (auto& item : mcp_items(side, tools)) {
            if (is_collaborator(call)) item["config"] = mask_secrets(item["config"]);
            // A side whose scope is "project" goes under `workspace`; any other scope goes under
            // `global`.
            body[side.scope == "project" ? "workspace" : "global"].push_back(std::move(item));
        }
    }
    return json_answer(200, body);
}

net::Response delete_mcp(WorkspaceCall& call) {
    // The server name comes from the route's `{name}` segment.
    const std::string& name = call.params.at(0);
    std::lock_guard lock(write_mutex());
    // Project is tried before global, and only the first file that defines the server is changed,
    // so a name defined in both needs two calls to remove.
    for (const char* scope : {"project", "global"}) {
        auto path = opencode_config_path(scope, call.workspace.directory);
        if (!path) continue;
        LoadedFile loaded;
        // A file that fails to load stops the request even when the server might be defined in the
        // other file.
        if (auto problem = load_engine_config(*path, loaded)) return file_problem(*problem);
        if (!loaded.value.is_object() || !loaded.value.contains("mcp") || !loaded.value["mcp"].is_object() ||
            !loaded.value["mcp"].contains(name))
            continue;
        Json next = loaded.value;
        next["mcp"].erase(name);
        // The merge patch `{"mcp": {name: null}}` removes only that member, and `next` is what the
        // text must read back as, so the rest of the file's text is kept where the edit allows.
        auto text = patched_engine_config_text(loaded, Json{{"mcp", {{name, nullptr}}}}, next);
        if (!text) return file_problem({path->string(), text.error()});
        auto written = write_file_atomic(*path, *text);
        if (!written) return storage_error(fmt::format("Failed to write {}: {}", path->string(), written.error()));
        // The answer names the scope and file that actually changed.
        return json_answer(200, Json{{"ok", true}, {"name", name}, {"scope", scope}, {"source", path->string()}});
    }
    return error_answer(404, "mcp_not_found", fmt::format("no MCP server named {} in the engine configuration", name));
}

net::Response delete_mcp_auth(WorkspaceCall& call) {
    const std::string& name = call.params.at(0);
    // No auth file location means there can be no sign-in, so that case gets the same 404 as a
    // missing entry.
    auto file = mcp_auth_file();
    auto not_signed_in = [&] {
        return error_answer(404, "mcp_not_signed_in", fmt::format("the engine holds no sign-in for {}", name));
    };
    if (!file) return not_signed_in();
    std::lock_guard lock(write_mutex());
    // Existence is checked under the lock, so the read below sees the same file the write
    // replaces.
    if (!entry_exists(*file)) return not_signed_in();
    auto text = read_text_file(*file);
    if (!text) return storage_error(fmt::format("Failed to read {}: {}", file->string(), text.error()));
    auto parsed = parse_json(*text);
    // A file that exists but is not a JSON object is a 422, not a missing sign-in.
    if (!parsed || !parsed->is_object())
        return file_problem({file->string(), fmt::format("{} does not hold a JSON object", file->string())});
    if (!parsed->contains(name)) return not_signed_in();
    parsed->erase(name);
    // The engine keeps it owner-only: it holds access tokens.
    auto written = write_file_atomic(*file, to_pretty_json(*parsed), fs::perms(0600));
    if (!written) return storage_error(fmt::format("Failed to write {}: {}", file->string(), written.error()));
    return json_answer(200, Json{{"ok", true}, {"name", name}});
}

// ---- skills ----

// A skill name from the path or a body: a name that would lead elsewhere is a path refusal, any other break of
// the naming rule a plain one.
Result<std::string> skill_name(const std::string& text, bool& path_like) {
    // A slash, backslash or NUL anywhere, or a trimmed "." or "..", marks the name as a path;
    // "a/b" gets `invalid_path` while other bad names go through validate_skill_name and get
    // `invalid_request`.
    path_like = text.find('/') != std::string::npos || text.find('\\') != std::string::npos ||
                text.find('\0') != std::string::npos || trim(text) == "." || trim(text) == "..";
    // `{:?}` prints the text quoted and escaped, so a NUL or newline in it shows up legibly in the
    // message.
    if (path_like) return make_error(fmt::format("{:?} is not a skill name: it would name a path", text));
    return validate_skill_name(text);
}

// The error code follows the flag set by skill_name.
net::Response skill_name_refusal(const std::string& message, bool path_like) {
    return error_answer(400, path_like ? "invalid_path" : "invalid_request", message);
}

bool under_any(const fs::path& path, const std::vector<fs::path>& roots) {
    // A path counts when it lies within any one of the roots, as judged by path_within.
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return path_within(path, root); });
}

// The user-level skill folders (below the home folder); everything else the listing finds is the project's.
std::vector<fs::path> global_skill_roots() {
    // Without a home folder the list is empty, so every skill and root is then treated as the
    // project's.
    std::vector<fs::path> out;
    if (auto home = home_dir()) {
        out = {*home / ".config" / "opencode" / "skills",
               *home / "Library" / "Application Support" / "opencode" / "skills", *home / ".claude" / "skills",
               *home / ".agents" / "skills"};
    }
    return out;
}

// Decides scope by location alone, so skills, roots and found files all use the same rule.
std::string scope_of(const fs::path& path) { return under_any(path, global_skill_roots()) ? "global" : "project"; }

// The roots to look in: one scope when given, else the project's, plus the user's with includeGlobal.
Result<std::vector<fs::path>> roots_for(const std::string& directory, const std::optional<std::string>& scope,
                                        bool include_global) {
    // A failure listing the roots is passed straight back as the error.
    TRY(auto all, skill_roots(directory));
    std::vector<fs::path> out;
    for (const auto& root : all) {
        auto where = scope_of(root);
        // With an explicit scope only roots of that scope are kept and `include_global` is
        // ignored; without one, project roots are kept, plus global roots when asked.
        if (scope ? where == *scope : (where == "project" || include_global)) out.push_back(root);
    }
    return out;
}

Result<std::optional<std::string>> scope_param(const net::Request& request) {
    // A missing or blank scope means "no scope" (an empty optional), not an error.
    auto scope = request.query_param("scope");
    if (!scope || trim(*scope).empty()) return std::optional<std::string>{};
    auto value = trim(*scope);
    // "workspace" is accepted as another word for "project"; any other value is refused.
    if (value == "workspace") value = "project";
    if (value != "project" && value != "global") return make_error("scope must be 'project' or 'global'");
    return std::optional<std::string>(value);
}

// The skill list is what a settings screen and every remote device poll: it is kept, answered from memory, and read
// again once it is older than kSkillListFresh or the server itself changed a workspace's files since.
constexpr auto kSkillListFresh = std::chrono::milliseconds(250);

struct CachedSkillList {
    // The answer body as compact JSON text, so a cache hit sends it without rebuilding.
    std::string body;
    // The workspace content generation seen before the list was read.
    std::uint64_t generation = 0;
    // Taken before the read, so the freshness window counts from the start of the read.
    std::chrono::steady_clock::time_point read_at;
};

std::mutex skill_cache_mutex;
// Keyed by workspace directory and the includeGlobal flag, since those decide the body; guarded by
// skill_cache_mutex.
std::map<std::pair<std::string, bool>, CachedSkillList> skill_cache;

Result<std::string> skill_list_body(const std::string& directory, bool include_global) {
    auto skills = list_local_skills(directory);
    if (!skills) return make_error(skills.error());
    Json items = Json::array();
    for (const auto& skill : *skills) {
        auto scope = scope_of(skill.path);
        // The listing covers every root; global skills are dropped here unless asked for.
        if (scope == "global" && !include_global) continue;
        Json item = Json::object();
        item["name"] = skill.name;
        item["description"] = json_opt(skill.description);
        item["trigger"] = json_opt(skill.trigger);
        item["path"] = skill.path;
        item["scope"] = scope;
        items.push_back(std::move(item));
    }
    return to_compact_json(Json{{"items", items}});
}

net::Response get_skills(WorkspaceCall& call) {
    bool include_global = query_flag(call.request, "includeGlobal");
    auto key = std::make_pair(call.workspace.directory, include_global);
    // Loaded before reading, so a change made during the read leaves the stored generation behind
    // and the next request reads again.
    auto generation = call.state.content_generation.load();
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(skill_cache_mutex);
        auto found = skill_cache.find(key);
        // A hit needs the same generation and an age under 250 ms: read at t, a request at t+100
        // ms is served from memory, one at t+300 ms reads the folders again.
        if (found != skill_cache.end() && found->second.generation == generation &&
            now - found->second.read_at < kSkillListFresh)
            return net::Response::json(200, found->second.body);
    }
    // The lock is not held while reading, so two misses at once may both read; the one stored last
    // wins.
    auto body = skill_list_body(call.workspace.directory, include_global);
    if (!body) return storage_error(body.error());
    {
        std::lock_guard lock(skill_cache_mutex);
        skill_cache[key] = CachedSkillList{*body, generation, now};
    }
    return net::Response::json(200, std::move(*body));
}

struct FoundSkill {
    fs::path file;
    std::string scope;
};

std::optional<FoundSkill> find_skill(const std::vector<fs::path>& roots, const std::string& name) {
    // Roots are tried in order and the first that holds the name wins; its scope comes from the
    // root, not the file.
    for (const auto& root : roots)
        if (auto file = find_skill_file(root, name)) return FoundSkill{*file, scope_of(root)};
    return std::nullopt;
}

net::Response get_skill(WorkspaceCall& call) {
    bool path_like = false;
    // The name comes from the route's `{name}` segment.
    auto name = skill_name(call.params.at(0), path_like);
    if (!name) return skill_name_refusal(name.error(), path_like);
    auto scope = scope_param(call.request);
    if (!scope) return error_answer(400, "invalid_request", scope.error());
    auto roots = roots_for(call.workspace.directory, *scope, query_flag(call.request, "includeGlobal"));
    if (!roots) return storage_error(roots.error());
    auto found = find_skill(*roots, *name);
    if (!found) return error_answer(404, "skill_not_found", fmt::format("no skill named {}", *name));
    auto content = read_text_file(found->file);
    if (!content) return storage_error(fmt::format("Failed to read {}: {}", found->file.string(), content.error()));
    Json body = Json::object();
    body["name"] = *name;
    body["path"] = found->file.string();
    body["scope"] = found->scope;
    // Description and trigger are parsed from the file's own text, not from the cached list.
    body["description"] = json_opt(skill_description(*content));
    body["trigger"] = json_opt(skill_trigger(*content));
    body["content"] = *content;
    return json_answer(200, body);
}

// "SKILL.md" text for a record sent without content: front matter from its name, description and trigger.
std::string skill_text_from(const std::string& name, const std::string& description,
                            const std::optional<std::string>& trigger) {
    // The name goes in as it stands (it has already passed validation), while description and
    // trigger are quoted. For "lint" with description "Checks style", the text is front matter, a
    // blank line, then "Checks style" as the body.
    std::string text = "---\nname: " + name + "\ndescription: " + quote_frontmatter_value(description) + "\n";
    if (trigger) text += "trigger: " + quote_frontmatter_value(*trigger) + "\n";
    return text + "---\n\n" + description + "\n";
}

net::Response save_skill_bundle(WorkspaceCall& call, const Json& body, const std::string& name,
                                const std::string& scope) {
    // A bundle must hold at least one file. `replace` may be absent, null or a boolean, and it is
    // on only when given as true.
    if (!body["files"].is_array() || body["files"].empty())
        return error_answer(400, "invalid_request", "`files` must be a non-empty list of {path, content}");
    if (body.contains("replace") && !body["replace"].is_boolean() && !body["replace"].is_null())
        return error_answer(400, "invalid_request", "`replace` must be a boolean");
    bool replace = body.value("replace", false) == true;
    std::vector<SkillBundleFile> files;
    for (const auto& entry : body["files"]) {
        auto file = skill_bundle_file_from_json(entry);
        if (!file) return error_answer(400, "invalid_request", fmt::format("a skill file: {}", file.error()));
        // Each path is normalized, then made a clean relative path; a failure at either step is
        // `invalid_path`.
        auto normal = normalize_bundle_path(file->path);
        if (!normal) return error_answer(400, "invalid_path", normal.error());
        auto clean = clean_relative_path(*normal);
        if (!clean) return error_answer(400, "invalid_path", clean.error());
        files.push_back({*clean, file->content});
    }
    auto dir = skill_install_dir(scope, call.workspace.directory);
    if (!dir) return storage_error(dir.error());
    // Only a project install folder must lie inside the workspace; a global folder lies elsewhere
    // by design.
    if (scope == "project") {
        auto inside = ensure_inside_project(*dir, call.workspace.directory);
        if (!inside) return error_answer(400, "invalid_path", inside.error());
    }
    // Without `replace`, an existing skill folder of that name is refused with 409 before anything
    // is installed.
    if (!replace && entry_exists(*dir / name))
        return error_answer(409, "skill_exists",
                            fmt::format("a skill named {} already exists at {}", name, (*dir / name).string()));
    auto result = install_skill_bundle(call.workspace.directory, name, files, true, scope);
    if (!result) {
        // This one installer error means the caller's bundle lacks SKILL.md (400); every other
        // failure is a storage error.
        if (result.error() == "skill bundle must include SKILL.md")
            return error_answer(400, "invalid_request", result.error());
        return storage_error(result.error());
    }
    // The installer can report failure in its result rather than as an error; its stderr text
    // becomes the message.
    if (!result->ok) return storage_error(result->stderr_text);
    Json answer = Json{{"ok", true}, {"name", name}, {"scope", scope}, {"path", (*dir / name).string()}};
    return json_answer(200, answer);
}

net::Response save_skill(WorkspaceCall& call) {
    auto body = sidecar::json_object_body(call.request);
    if (!body) return sidecar::bad_request(make_error(body.error()));
    auto name_text = sidecar::required_string(*body, "name");
    if (!name_text) return sidecar::bad_request(make_error(name_text.error()));
    bool path_like = false;
    auto name = skill_name(*name_text, path_like);
    if (!name) return skill_name_refusal(name.error(), path_like);
    auto scope_text = sidecar::optional_string(*body, "scope");
    if (!scope_text) return sidecar::bad_request(make_error(scope_text.error()));
    // Scope defaults to "project", is trimmed, and "workspace" is accepted as another word for it.
    std::string scope = trim(scope_text->value_or("project"));
    if (scope == "workspace") scope = "project";
    if (scope != "project" && scope != "global")
        return error_answer(400, "invalid_request", "scope must be 'project' or 'global'");

    std::lock_guard lock(write_mutex());
    // A body with `files` is a bundle and skips the single-file path entirely.
    if (body->contains("files")) return save_skill_bundle(call, *body, *name, scope);

    auto content = sidecar::optional_string(*body, "content");
    auto description = sidecar::optional_string(*body, "description");
    auto trigger = sidecar::optional_string(*body, "trigger");
    // Each optional string must still be a string when present; a wrong type is a 400.
    for (const auto* member : {&content, &description, &trigger})
        if (!*member) return sidecar::bad_request(make_error(member->error()));
    if (body->contains("replace") && !(*body)["replace"].is_boolean() && !(*body)["replace"].is_null())
        return error_answer(400, "invalid_request", "`replace` must be a boolean");
    std::string text;
    // Non-blank `content` wins; otherwise a non-blank description produces generated text; with
    // neither the request is refused. Because blank text never gets here, `text.back()` below
    // always has a character.
    if (*content && !is_blank(**content))
        text = **content;
    else if (*description && !is_blank(**description))
        text = skill_text_from(*name, trim(**description), *trigger);
    else
        return error_answer(400, "invalid_request", "`content` is required");
    if (text.back() != '\n') text += '\n';

    // Saving a skill that exists in that scope edits it in place (unless `replace` is false).
    auto roots = roots_for(call.workspace.directory, scope, false);
    if (!roots) return storage_error(roots.error());
    if (auto found = find_skill(*roots, *name)) {
        // Only an explicit `false` refuses to edit an existing skill; an absent, null or true
        // `replace` overwrites its file.
        if (body->contains("replace") && (*body)["replace"] == false)
            return error_answer(
                409, "skill_exists",
                fmt::format("a skill named {} already exists at {}", *name, found->file.parent_path().string()));
        if (scope == "project") {
            auto inside = ensure_inside_project(found->file.parent_path(), call.workspace.directory);
            if (!inside) return error_answer(400, "invalid_path", inside.error());
        }
        // Only the found file is rewritten; other files in the skill's folder stay as they are,
        // and the answer gives the folder path.
        auto written = write_file_atomic(found->file, text);
        if (!written)
            return storage_error(fmt::format("Failed to write {}: {}", found->file.string(), written.error()));
        return json_answer(
            200, Json{{"ok", true}, {"name", *name}, {"scope", scope}, {"path", found->file.parent_path().string()}});
    }
    auto dir = skill_install_dir(scope, call.workspace.directory);
    if (!dir) return storage_error(dir.error());
    if (scope == "project") {
        auto inside = ensure_inside_project(*dir, call.workspace.directory);
        if (!inside) return error_answer(400, "invalid_path", inside.error());
    }
    // A new skill is installed from the text; the installer reporting failure is read as the name
    // being taken (409).
    auto result = install_skill_template(call.workspace.directory, *name, text, false, scope);
    if (!result) return storage_error(result.error());
    if (!result->ok) return error_answer(409, "skill_exists", result->stderr_text);
    return json_answer(200, Json{{"ok", true}, {"name", *name}, {"scope", scope}, {"path", (*dir / *name).string()}});
}

net::Response delete_skill(WorkspaceCall& call) {
    bool path_like = false;
    auto name = skill_name(call.params.at(0), path_like);
    if (!name) return skill_name_refusal(name.error(), path_like);
    auto scope = scope_param(call.request);
    if (!scope) return error_answer(400, "invalid_request", scope.error());
    // Defaults to the project scope; a global skill is removed only when asked for by scope.
    std::string where = scope->value_or("project");
    std::lock_guard lock(write_mutex());
    auto roots = roots_for(call.workspace.directory, where, false);
    if (!roots) return storage_error(roots.error());
    Json removed = Json::array();
    for (const auto& root : *roots) {
        // Every folder with that name under every root of the scope is removed, and each one is
        // listed in the answer.
        for (const auto& dir : find_skill_dirs(root, *name)) {
            std::error_code ec;
            fs::remove_all(dir, ec);
            if (ec) return storage_error(fmt::format("Failed to remove {}: {}", dir.string(), error_code_text(ec)));
            removed.push_back(dir.string());
        }
    }
    // The 404 message names the scope searched.
    if (removed.empty()) return error_answer(404, "skill_not_found", fmt::format("no {} skill named {}", where, *name));
    return json_answer(200, Json{{"ok", true}, {"name", *name}, {"scope", where}, {"removed", removed}});
}

// ---- engine ----

net::Response reload_engine(WorkspaceCall& call) {
    const auto& config = call.state.config;
    // Without a configured engine address there is nothing to reload: 503.
    if (!config.engine_base_url)
        return error_answer(503, "engine_unavailable", "this server was started without an engine");
    sidecar::EngineClient engine({*config.engine_base_url, config.engine_username, config.engine_password});
    // Disposes the engine's instance for this workspace directory; an engine error becomes 502.
    auto disposed = engine.dispose_instance(call.workspace.directory);
    if (!disposed) return error_answer(502, "engine_reload_failed", disposed.error());
    return json_answer(200, Json{{"ok", true}, {"directory", call.workspace.directory}});
}

}  // namespace

std::vector<WorkspaceRoute> content_routes() {
    // Each route gives method, path below the workspace, handler and, optionally, a body limit;
    // only skill saving raises it, to 8 MiB (8 × 1024 × 1024 = 8,388,608 bytes) for whole bundles.
    return {
        {"GET", "config", get_config},
        {"PATCH", "config", patch_config},
        {"GET", "opencode-config", get_opencode_config},
        {"GET", "plugins", get_plugins},
        {"GET", "skills", get_skills},
        {"POST", "skills", save_skill, kSkillMaxBody},
        {"GET", "skills/{name}", get_skill},
        {"DELETE", "skills/{name}", delete_skill},
        {"GET", "agents", get_agents},
        {"GET", "mcp", get_mcp},
        {"DELETE", "mcp/{name}", delete_mcp},
        {"DELETE", "mcp/{name}/auth", delete_mcp_auth},
        {"GET", "commands", get_commands},
        {"POST", "engine/reload", reload_engine},
    };
}

}  // namespace lanterna::server_program
