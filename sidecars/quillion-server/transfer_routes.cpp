// Export and import of a workspace's set-up as one JSON record: engine configuration, workspace configuration,
// skills, commands and the portable files under ".opencode".
#include <fmt/format.h>

#include <set>
#include <system_error>
#include <variant>

#include "common/answers.h"
#include "content/engine_config.h"
#include "content/skill_text.h"
#include "content/slash_commands.h"
#include "core/files.h"
#include "core/json5.h"
#include "core/text.h"
#include "quillion-server/api.h"
#include "quillion-server/contained.h"
#include "quillion-server/routes.h"
#include "quillion-server/transfer_files.h"
#include "workspace/quillion_config.h"

namespace lanterna::server_program {
namespace {

// The body limit handed to the import route below. It equals the 2 × kTransferMaxTotalBytes that
// plan_import allows for file contents, so the other sections and the JSON overhead share one 16
// MiB budget.
inline constexpr std::uint64_t kImportMaxBody = 16ull * 1024 * 1024;

// Only these two suffixes mark a portable file as configuration that export parses and scans.
// Other files are checked for private keys alone.
bool is_json_file(std::string_view path) { return ends_with(path, ".json") || ends_with(path, ".jsonc"); }

// A configuration file as an object: none when the file is missing, an error when it is there and unusable.
Result<std::optional<Json>> read_config_object(const fs::path& file, bool json5) {
    // symlink_status looks at the link itself, so a dangling link is not "not_found". It is then
    // read and reported as unreadable rather than treated as absent. A status error counts as a
    // missing file.
    std::error_code ec;
    auto status = fs::symlink_status(file, ec);
    if (ec || status.type() == fs::file_type::not_found) return std::optional<Json>();
    auto name = file.filename().string();
    auto text = read_file(file);
    if (!text) return make_error(fmt::format("{} cannot be read: {}", name, text.error()));
    // The engine file is read as JSON5, so comments and trailing commas are accepted. The
    // workspace file must be strict JSON.
    auto parsed = json5 ? parse_json5(*text) : parse_json(*text);
    if (!parsed) return make_error(fmt::format("{} does not parse ({}); it is left as it is", name, parsed.error()));
    if (!parsed->is_object())
        return make_error(fmt::format("{} does not hold a JSON object; it is left as it is", name));
    // JSON5 can parse Infinity and NaN, but the JSON written back or sent in an answer cannot hold
    // them, so such a file is refused here.
    if (has_non_finite_number(*parsed))
        return make_error(fmt::format("{} holds Infinity or NaN, which JSON cannot carry; it is left as it is", name));
    return std::optional<Json>(std::move(*parsed));
}

// Export and import both answer 409 when an existing configuration file is present but unusable.
net::Response config_conflict(const std::string& why) { return sidecar::error_answer(409, "invalid_config", why); }

// The engine configuration an export reads and an import writes: the one the engine uses, else a new
// "opencode.json".
fs::path transfer_engine_config_file(const fs::path& workspace) {
    // The file the engine uses wins, even when it is a link. Export and import both go through
    // this, so an import writes back the same file an export read.
    auto file = opencode_config_file_in(workspace);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec))) return file;
    return workspace / "opencode.json";
}

net::Response export_workspace(WorkspaceCall& call) {
    auto asked = call.request.query_param("sensitive");
    // A missing parameter leaves the mode empty. An empty mode means a decision is still owed, and
    // any sensitive value found then ends in the 409 below.
    std::string mode = asked ? trim(*asked) : "";
    if (!mode.empty() && mode != "exclude" && mode != "include")
        return sidecar::bad_request(make_error("`sensitive` must be \"exclude\" or \"include\""));
    // A collaborator may still call without a mode. Nothing is stripped and the record is never
    // sent when values are found, so only the warnings come back.
    if (mode == "include" && call.caller.kind == CallerKind::Collaborator)
        return sidecar::error_answer(403, "forbidden",
                                     "a collaborator may not export secrets; export with sensitive=exclude");
    // Only "exclude" strips. With an empty mode the scan still runs unstripped, so the warning
    // list names every value.
    bool strip = mode == "exclude";
    fs::path dir = call.workspace.directory;

    auto engine_file = transfer_engine_config_file(dir);
    auto opencode = read_config_object(engine_file, true);
    if (!opencode) return config_conflict(opencode.error());
    auto quillion = read_config_object(quillion_config_path(dir), false);
    if (!quillion) return config_conflict(quillion.error());

    std::vector<SensitiveItem> found;
    auto add = [&](std::vector<SensitiveItem> items) { found.insert(found.end(), items.begin(), items.end()); };
    // With strip, scan_sensitive removes the reported members from the parsed object in place.
    // That stripped object is what goes into the record.
    if (*opencode) add(scan_sensitive(**opencode, engine_file.filename().string(), strip));
    if (*quillion) {
        // Where this workspace's agent may act is a fact about this machine, not part of its set-up.
        (*quillion)->erase("authorizedRoots");
        add(scan_sensitive(**quillion, ".opencode/quillion.json", strip));
    }
    auto portable = read_portable_files(dir);
    Json files = Json::array();
    for (auto& file : portable.files) {
        // A file holding a private key is dropped whole under "exclude" and sent as it is under
        // "include". Its other values are not scanned either way.
        if (holds_private_key(file.content)) {
            found.push_back({"file:" + file.path, "Private key", file.path + ": holds a private key"});
            if (strip) continue;
        } else if (is_json_file(file.path)) {
            // Files that fail to parse, are not objects, or hold Infinity or NaN travel without a
            // scan.
            if (auto parsed = parse_json5(file.content);
                parsed && parsed->is_object() && !has_non_finite_number(*parsed)) {
                auto items = scan_sensitive(*parsed, file.path, strip);
                // The text is rewritten only when something was stripped, so an untouched file
                // keeps its own formatting and comments. A stripped one is re-serialised as plain
                // JSON.
                if (strip && !items.empty()) file.content = to_pretty_json(*parsed) + "\n";
                add(std::move(items));
            }
        }
        Json entry = Json::object();
        entry["path"] = file.path;
        entry["content"] = file.content;
        files.push_back(std::move(entry));
    }
    // Example: two findings with no mode give 409 with the message "2 sensitive values" and two
    // warnings of {id, label, detail}.
    if (mode.empty() && !found.empty()) {
        Json warnings = Json::array();
        for (const auto& item : found) warnings.push_back(sensitive_json(item));
        Json body = Json::object();
        body["code"] = "workspace_export_requires_decision";
        body["message"] = fmt::format(
            "The workspace holds {} sensitive value{}; export again with sensitive=exclude or sensitive=include.",
            found.size(), found.size() == 1 ? "" : "s");
        body["details"] = Json::object({{"warnings", warnings}});
        return sidecar::json_answer(409, body);
    }

    // Skills and commands are read only after the decision check, so a refused export never reads
    // them.
    Json skills = Json::array();
    for (const auto& skill : read_workspace_skills(dir)) {
        Json entry = Json::object();
        entry["name"] = skill.name;
        entry["description"] = json_opt(skill.description);
        entry["trigger"] = json_opt(skill.trigger);
        entry["content"] = skill.content;
        skills.push_back(std::move(entry));
    }
    Json commands = Json::array();
    for (auto& command : read_workspace_commands(dir)) commands.push_back(std::move(command));

    // Files the reader left out are always listed. Stripped findings are added only under
    // "exclude"; under "include" they travel in the record and are not listed.
    Json excluded = Json::array();
    for (const auto& item : portable.left_out) excluded.push_back(sensitive_json(item));
    if (strip)
        for (const auto& item : found) excluded.push_back(sensitive_json(item));

    Json record = Json::object();
    record["schemaVersion"] = 1;
    record["skills"] = std::move(skills);
    record["commands"] = std::move(commands);
    record["files"] = std::move(files);
    // null marks a file that does not exist, as opposed to an empty object.
    record["opencode"] = *opencode ? std::move(**opencode) : Json(nullptr);
    record["quillion"] = *quillion ? std::move(**quillion) : Json(nullptr);
    record["excluded"] = std::move(excluded);
    return sidecar::json_answer(200, record);
}

// ---- import ----

enum class Mode { Merge, Replace };

// Everything an import will write, fully checked first. Any bad entry refuses the whole request
// before a single file is touched. Each mode defaults to Merge when the payload names none.
struct ImportPlan {
    Mode opencode_mode = Mode::Merge, quillion_mode = Mode::Merge, skills_mode = Mode::Merge,
         commands_mode = Mode::Merge, files_mode = Mode::Merge;
    // Already merged with the existing file when the mode is Merge, so writing it is a plain
    // overwrite.
    std::optional<Json> opencode;  // the whole new file
    fs::path opencode_file;
    std::optional<Json> quillion;                                              // the whole new file
    std::optional<std::vector<std::pair<std::string, std::string>>> skills;    // name, SKILL.md
    std::optional<std::vector<std::pair<std::string, std::string>>> commands;  // name, file text
    std::optional<std::vector<std::pair<std::string, std::string>>> files;     // path, content
};

// Carries the HTTP status, error code and message for sidecar::error_answer.
struct Refusal {
    int status;
    std::string code;
    std::string message;
};

using Planned = std::variant<ImportPlan, Refusal>;

// Every plain payload error is a 400 "invalid_request".
Refusal bad(std::string message) { return {400, "invalid_request", std::move(message)}; }

// A missing or null `mode`, or a missing or null section entry, leaves `out` at its default. A
// value that is neither "merge" nor "replace", such as 1, is refused. None means accepted.
std::optional<Refusal> read_mode(const Json& body, const char* section, Mode& out) {
    if (!body.contains("mode") || body["mode"].is_null()) return std::nullopt;
    const Json& mode = body["mode"];
    if (!mode.is_object()) return bad("`mode` must be an object");
    if (!mode.contains(section) || mode[section].is_null()) return std::nullopt;
    const Json& value = mode[section];
    if (value == "merge") {
        out = Mode::Merge;
    } else if (value == "replace") {
        out = Mode::Replace;
    } else {
        return bad(fmt::format("`mode.{}` must be \"merge\" or \"replace\"", section));
    }
    return std::nullopt;
}

// The section's list, none when it is absent or null.
Result<const Json*> section_list(const Json& body, const char* name) {
    if (!body.contains(name) || body[name].is_null()) return static_cast<const Json*>(nullptr);
    if (!body[name].is_array()) return make_error(fmt::format("`{}` must be a list", name));
    // Example: 1001 entries are refused whatever their size.
    if (body[name].size() > kTransferMaxItems)
        return make_error(fmt::format("`{}` holds more than {} entries", name, kTransferMaxItems));
    return &body[name];
}

// The limit counts bytes of the string, 1 MiB for each file or skill text.
Result<std::string> text_member(const Json& entry, const char* name, std::string_view where) {
    if (!entry.contains(name) || !entry[name].is_string())
        return make_error(fmt::format("{}: `{}` must be a string", where, name));
    auto text = entry[name].get<std::string>();
    if (text.size() > kTransferMaxFileBytes)
        return make_error(fmt::format("{}: `{}` is larger than {} bytes", where, name, kTransferMaxFileBytes));
    return text;
}

// Checked for each target while planning, so a link found anywhere below the workspace refuses the
// import before any write.
std::optional<Refusal> through_link(const fs::path& dir, const std::string& where, const std::string& path) {
    auto link = linked_component(dir, path);
    if (!link) return std::nullopt;
    return Refusal{
        400, "invalid_path",
        fmt::format("{} ({}): {} is a symbolic link; an import never writes through one", where, path, *link)};
}

// Modes are read first. The sections follow in the order they are later written, and each returns
// its refusal at the first bad entry.
Planned plan_import(const Json& body, const fs::path& dir) {
    ImportPlan plan;
    for (auto [section, mode] : {std::pair{"opencode", &plan.opencode_mode},
                                 {"quillion", &plan.quillion_mode},
                                 {"skills", &plan.skills_mode},
                                 {"commands", &plan.commands_mode},
                                 {"files", &plan.files_mode}})
        if (auto refused = read_mode(body, section, *mode)) return *refused;

    if (body.contains("opencode") && !body["opencode"].is_null()) {
        if (!body["opencode"].is_object()) return bad("`opencode` must be an object");
        plan.opencode_file = transfer_engine_config_file(dir);
        // Only the file name is checked, as a component directly below the workspace.
        if (auto refused = through_link(dir, "opencode", plan.opencode_file.filename().string())) return *refused;
        auto existing = read_config_object(plan.opencode_file, true);
        if (!existing) return Refusal{409, "invalid_config", existing.error()};
        // Example: existing {"a":{"x":1}} and payload {"a":{"y":2}} give {"a":{"x":1,"y":2}} under
        // merge and {"a":{"y":2}} under replace. With no existing file both start from an empty
        // object.
        Json result = plan.opencode_mode == Mode::Merge && *existing ? std::move(**existing) : Json::object();
        deep_merge(result, body["opencode"]);
        plan.opencode = std::move(result);
    }

    if (body.contains("quillion") && !body["quillion"].is_null()) {
        if (!body["quillion"].is_object()) return bad("`quillion` must be an object");
        auto existing = read_config_object(quillion_config_path(dir), false);
        if (!existing) return Refusal{409, "invalid_config", existing.error()};
        // A missing workspace file is replaced by the defaults for this directory, so a merge
        // still has a complete base.
        Json base = *existing ? std::move(**existing) : quillion_config_to_json(default_quillion_config(dir.string()));
        // Taken before the merge so the payload cannot change it. Without a stored value the
        // workspace directory alone is allowed.
        Json roots = base.contains("authorizedRoots") ? base["authorizedRoots"] : Json::array({dir.string()});
        Json result = plan.quillion_mode == Mode::Merge ? std::move(base) : Json::object();
        deep_merge(result, body["quillion"]);
        // The folders this workspace's agent may reach stay this machine's choice, whatever the payload says.
        result["authorizedRoots"] = roots;
        // Under replace a payload without "version" would otherwise lack one, and the decoder
        // below would see it missing.
        if (!result.contains("version")) result["version"] = 1u;
        // Decoding is only a check. The JSON itself is what gets written, so members the decoder
        // ignores survive.
        if (auto checked = quillion_config_from_json(result); !checked) return bad("quillion: " + checked.error());
        if (auto refused = through_link(dir, "quillion", ".opencode/quillion.json")) return *refused;
        plan.quillion = std::move(result);
    }

    auto skills = section_list(body, "skills");
    if (!skills) return bad(skills.error());
    if (*skills) {
        plan.skills.emplace();
        // Duplicates are judged by the validated name, and the same name also fixes the folder
        // written.
        std::set<std::string> seen;
        for (std::size_t i = 0; i < (*skills)->size(); ++i) {
            const Json& entry = (**skills)[i];
            auto where = fmt::format("skills[{}]", i);
            if (!entry.is_object()) return bad(where + " must be an object");
            if (!entry.contains("name") || !entry["name"].is_string()) return bad(where + ": `name` must be a string");
            auto name = validate_skill_name(entry["name"].get<std::string>());
            if (!name) return bad(fmt::format("{}: {}", where, name.error()));
            auto content = text_member(entry, "content", where);
            if (!content) return bad(content.error());
            // A blank SKILL.md is refused, not written.
            if (is_blank(*content)) return bad(where + ": `content` is empty");
            if (!seen.insert(*name).second) return bad(fmt::format("{}: the skill {} is listed twice", where, *name));
            if (auto refused = through_link(dir, where, ".opencode/skills/" + *name + "/SKILL.md")) return *refused;
            plan.skills->emplace_back(*name, *content);
        }
    }

    auto commands = section_list(body, "commands");
    if (!commands) return bad(commands.error());
    if (*commands) {
        plan.commands.emplace();
        std::set<std::string> seen;
        for (std::size_t i = 0; i < (*commands)->size(); ++i) {
            const Json& entry = (**commands)[i];
            auto where = fmt::format("commands[{}]", i);
            // A copy, so dropping the null members never changes the request body.
            Json record = entry;
            // The export writes null for a missing header member; the decoder wants it absent.
            if (record.is_object())
                for (const char* member : {"description", "agent", "model", "subtask"})
                    if (record.contains(member) && record[member].is_null()) record.erase(member);
            auto command = opencode_command_from_json(record);
            if (!command) return bad(fmt::format("{}: {}", where, command.error()));
            // The sanitised name is used for the duplicate check and the file name. Two raw names
            // that sanitise alike count as the same command.
            auto name = sanitize_command_name(command->name);
            if (name.empty()) return bad(where + ": `name` has no letters, digits, - or _");
            if (command->template_text.size() > kTransferMaxFileBytes)
                return bad(fmt::format("{}: `template` is larger than {} bytes", where, kTransferMaxFileBytes));
            if (!seen.insert(name).second) return bad(fmt::format("{}: the command {} is listed twice", where, name));
            if (auto refused = through_link(dir, where, ".opencode/commands/" + name + ".md")) return *refused;
            // The file text is rebuilt from the decoded command, not copied from the payload.
            plan.commands->emplace_back(name, command_file_text(*command));
        }
    }

    auto files = section_list(body, "files");
    if (!files) return bad(files.error());
    if (*files) {
        plan.files.emplace();
        std::set<std::string> seen;
        // A running sum of content bytes. The request is refused as soon as it passes 16 MiB,
        // before later entries are checked.
        std::size_t total = 0;
        for (std::size_t i = 0; i < (*files)->size(); ++i) {
            const Json& entry = (**files)[i];
            auto where = fmt::format("files[{}]", i);
            if (!entry.is_object()) return bad(where + " must be an object");
            if (!entry.contains("path") || !entry["path"].is_string()) return bad(where + ": `path` must be a string");
            auto raw = entry["path"].get<std::string>();
            // The cleaned path is also the duplicate key. Paths belonging to skills, commands or
            // the configuration are refused because those travel in their own sections.
            auto path = clean_relative_path(raw);
            if (!path) return Refusal{400, "invalid_path", fmt::format("{} ({}): {}", where, raw, path.error())};
            if (auto reason = non_portable_reason(*path))
                return Refusal{400, "invalid_path", fmt::format("{} ({}): {}", where, *path, *reason)};
            auto content = text_member(entry, "content", where);
            if (!content) return bad(content.error());
            total += content->size();
            if (total > 2 * kTransferMaxTotalBytes)
                return bad(fmt::format("files: more than {} bytes in all", 2 * kTransferMaxTotalBytes));
            if (!seen.insert(*path).second) return bad(fmt::format("{}: {} is listed twice", where, *path));
            if (auto refused = through_link(dir, where, *path)) return *refused;
            plan.files->emplace_back(*path, *content);
        }
    }
    return plan;
}

// Removes what a replaced section no longer names. Folders and links are removed as themselves, never followed.
std::size_t remove_missing(const fs::path& dir, const std::set<std::string>& present,
                           const std::vector<std::string>& candidates, std::string& failure) {
    std::size_t removed = 0;
    for (const auto& relative : candidates) {
        // Candidates still named by the payload are kept and will be overwritten.
        if (present.count(relative)) continue;
        std::error_code ec;
        // remove_all deletes a folder with its contents, or a link without following it. A path
        // already gone is not an error.
        fs::remove_all(dir / relative, ec);
        if (ec) {
            failure = fmt::format("could not remove {}: {}", relative, ec.message());
            return removed;
        }
        ++removed;
    }
    return removed;
}

// Sections are written in a fixed order: engine configuration, workspace configuration, skills,
// commands, files. A write failure returns 500 at once, leaving earlier sections written. The
// answer reports what was written and removed for each section.
net::Response import_workspace(WorkspaceCall& call) {
    auto body = sidecar::json_object_body(call.request);
    if (!body) return sidecar::bad_request(make_error(body.error()));
    fs::path dir = call.workspace.directory;
    auto planned = plan_import(*body, dir);
    if (auto* refusal = std::get_if<Refusal>(&planned))
        return sidecar::error_answer(refusal->status, refusal->code, refusal->message);
    auto& plan = std::get<ImportPlan>(planned);

    auto failed = [](const std::string& what, const std::string& why) {
        return sidecar::error_answer(500, "storage_error", fmt::format("could not write {}: {}", what, why));
    };
    Json imported = Json::object();
    Json removed = Json::object();
    if (plan.opencode) {
        // The engine file is written atomically. The workspace configuration goes through
        // write_contained_file with owner-only permissions.
        if (auto written = write_file_atomic(plan.opencode_file, to_pretty_json(*plan.opencode) + "\n"); !written)
            return failed(plan.opencode_file.filename().string(), written.error());
    }
    imported["opencode"] = plan.opencode.has_value();
    if (plan.quillion) {
        if (auto written =
                write_contained_file(dir, ".opencode/quillion.json", to_pretty_json(*plan.quillion), fs::perms(0600));
            !written)
            return failed(".opencode/quillion.json", written.error());
    }
    imported["quillion"] = plan.quillion.has_value();

    // Shared by all three removal steps. It is only ever set just before a return, so it is empty
    // whenever a later section starts.
    std::string failure;
    std::size_t count = 0, gone = 0;
    if (plan.skills) {
        if (plan.skills_mode == Mode::Replace) {
            std::set<std::string> keep;
            std::vector<std::string> existing;
            // `keep` uses only the ".opencode/skills/" folder. A skill found under
            // ".opencode/skill/" is therefore removed even if the payload names it. Example:
            // payload skill "a" removes ".opencode/skill/a" and then writes
            // ".opencode/skills/a/SKILL.md".
            for (const auto& [name, text] : *plan.skills) keep.insert(".opencode/skills/" + name);
            for (const auto& skill : read_workspace_skills(dir))
                for (const char* folder : {".opencode/skills/", ".opencode/skill/"}) {
                    std::error_code ec;
                    // symlink_status counts a linked folder as present, so remove_missing deletes
                    // the link itself.
                    if (fs::exists(fs::symlink_status(dir / (folder + skill.name), ec)))
                        existing.push_back(folder + skill.name);
                }
            gone = remove_missing(dir, keep, existing, failure);
            if (!failure.empty()) return sidecar::error_answer(500, "storage_error", failure);
        }
        // Written after the removals, so a replace ends with exactly the named skills in
        // ".opencode/skills/".
        for (const auto& [name, text] : *plan.skills) {
            auto path = ".opencode/skills/" + name + "/SKILL.md";
            if (auto written = write_contained_file(dir, path, text); !written) return failed(path, written.error());
        }
        count = plan.skills->size();
    }
    imported["skills"] = count;
    removed["skills"] = gone;

    // Counters are reset so each section reports only its own numbers.
    count = gone = 0;
    if (plan.commands) {
        if (plan.commands_mode == Mode::Replace) {
            std::set<std::string> keep;
            std::vector<std::string> existing;
            for (const auto& [name, text] : *plan.commands) keep.insert(".opencode/commands/" + name + ".md");
            for (const auto& command : read_workspace_commands(dir))
                for (const char* folder : {".opencode/commands/", ".opencode/command/"}) {
                    // Both the plural and the singular folder are probed for each listed command
                    // name. As with skills, only the plural paths are kept.
                    auto relative = folder + command["name"].get<std::string>() + ".md";
                    std::error_code ec;
                    if (fs::exists(fs::symlink_status(dir / relative, ec))) existing.push_back(relative);
                }
            gone = remove_missing(dir, keep, existing, failure);
            if (!failure.empty()) return sidecar::error_answer(500, "storage_error", failure);
        }
        for (const auto& [name, text] : *plan.commands) {
            auto path = ".opencode/commands/" + name + ".md";
            if (auto written = write_contained_file(dir, path, text); !written) return failed(path, written.error());
        }
        count = plan.commands->size();
    }
    imported["commands"] = count;
    removed["commands"] = gone;

    count = gone = 0;
    if (plan.files) {
        if (plan.files_mode == Mode::Replace) {
            std::set<std::string> keep;
            std::vector<std::string> existing;
            for (const auto& [path, text] : *plan.files) keep.insert(path);
            // Only files read_portable_files lists are candidates. Skill, command and
            // configuration files are untouched, and so are files it left out as secret, binary or
            // too large.
            for (const auto& file : read_portable_files(dir).files) existing.push_back(file.path);
            gone = remove_missing(dir, keep, existing, failure);
            if (!failure.empty()) return sidecar::error_answer(500, "storage_error", failure);
        }
        for (const auto& [path, text] : *plan.files)
            if (auto written = write_contained_file(dir, path, text); !written) return failed(path, written.error());
        count = plan.files->size();
    }
    imported["files"] = count;
    removed["files"] = gone;

    Json answer = Json::object();
    answer["ok"] = true;
    answer["imported"] = std::move(imported);
    answer["removed"] = std::move(removed);
    return sidecar::json_answer(200, answer);
}

}  // namespace

// Export is a GET. Import is a POST with its larger body limit.
std::vector<WorkspaceRoute> transfer_routes() {
    return {
        {"GET", "export", export_workspace},
        {"POST", "import", import_workspace, kImportMaxBody},
    };
}

}  // namespace lanterna::server_program
