/*
 * Gathers what the engine loads for one EngineSide and turns each item into a Json record. Plugins
 * come from the configuration's `plugin` list and the plugin folders. Agents come from Markdown
 * files and the `agent` map, commands from a named Markdown file, and MCP servers from the `mcp`
 * map. Markdown files are split by parse_front_matter into header fields and a trimmed body.
 * Callers build plugin records per side and pass the combined list, sides in order, to
 * plugin_load_order. They also pass the layered `tools` map to mcp_items. Files that cannot be
 * read are skipped, and nothing here writes to disk.
 */
#include "quillion-server/content_engine.h"

#include <algorithm>
#include <map>
#include <set>

#include "content/content_files.h"
#include "core/env.h"
#include "core/files.h"
#include "core/text.h"

namespace lanterna::server_program {
namespace {

// The text is trimmed first. In double quotes, \n, \t and \r become control characters and any
// other escaped character is kept as itself, so "a\"b" gives a"b. A backslash just before the
// closing quote is kept literally. In single quotes, a doubled quote becomes one, so 'it''s' gives
// it's. Unquoted text comes back trimmed.
std::string unquote(std::string_view raw) {
    std::string value = trim(raw);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < value.size(); ++i) {
            char c = value[i];
            if (c == '\\' && i + 2 < value.size()) {
                char next = value[++i];
                switch (next) {
                    case 'n': out.push_back('\n'); break;
                    case 't': out.push_back('\t'); break;
                    case 'r': out.push_back('\r'); break;
                    default: out.push_back(next); break;
                }
                continue;
            }
            out.push_back(c);
        }
        return out;
    }
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        std::string out;
        for (std::size_t i = 1; i + 1 < value.size(); ++i) {
            out.push_back(value[i]);
            if (value[i] == '\'' && i + 2 < value.size() && value[i + 1] == '\'') ++i;
        }
        return out;
    }
    return value;
}

// One trailing \r is removed from each line. The views point into `text`, which must outlive them.
// For example, "a\r\nb\n" gives ["a","b",""], and an empty text gives one empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

Json opt_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A missing member, or one that is not a string, gives nullopt.
std::optional<std::string> string_member(const Json& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_string()) return object[key].get<std::string>();
    return std::nullopt;
}

// Regular files (links followed) of `folder` whose name ends in one of `extensions`, sorted; `recursive`
// walks sub-folders too.
std::vector<fs::path> files_in(const fs::path& folder, const std::vector<std::string>& extensions, bool recursive) {
    // Walk errors end the walk quietly, so a missing or unreadable folder gives what was found so
    // far. Extensions are compared case-sensitively. Sorting makes the order the same from run to
    // run.
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    auto take = [&](const fs::directory_entry& entry) {
        std::error_code fec;
        if (!entry.is_regular_file(fec)) return;
        auto ext = entry.path().extension().string();
        if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) out.push_back(entry.path());
    };
    if (recursive) {
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) take(*it);
    } else {
        fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) take(*it);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Any spec not starting with one of these prefixes is treated as a package.
bool is_local_spec(const std::string& spec) {
    return starts_with(spec, "file://") || starts_with(spec, "./") || starts_with(spec, "../") ||
           starts_with(spec, "/") || starts_with(spec, "~/");
}

// "pkg@1.2" -> "pkg", "@scope/pkg@1" -> "@scope/pkg".
std::string package_name(const std::string& spec) {
    // The search skips a leading '@', so the scope's '@' is not read as the version separator. A
    // spec without '@' is its own name.
    auto at = spec.find('@', starts_with(spec, "@") ? 1 : 0);
    return at == std::string::npos ? spec : spec.substr(0, at);
}

Json plugin_item(const std::string& spec, const EngineSide& side, const char* source, const fs::path& defined_in,
                 const Json& options) {
    Json item = Json::object();
    std::optional<fs::path> local;
    if (is_local_spec(spec)) {
        std::string rest = starts_with(spec, "file://") ? spec.substr(7) : spec;
        fs::path path(rest);
        if (starts_with(rest, "~/")) {
            if (auto home = env_var("HOME")) path = fs::path(*home) / rest.substr(2);
        } else if (path.is_relative()) {
            path = defined_in.parent_path() / path;
        }
        local = path.lexically_normal();
    }
    item["name"] = local ? local->stem().string() : package_name(spec);
    item["spec"] = spec;
    item["scope"] = side.scope;
    item["source"] = source;
    item["definedIn"] = defined_in.string();
    item["path"] = local ? Json(local->string()) : Json(nullptr);
    item["options"] = options;
    return item;
}

Json agent_item(const std::string& name, const Json& fields, const char* source, const EngineSide& side,
                const fs::path& path) {
    Json item = Json::object();
    item["name"] = name;
    item["description"] = opt_json(string_member(fields, "description"));
    item["mode"] = opt_json(string_member(fields, "mode"));
    item["model"] = opt_json(string_member(fields, "model"));
    item["source"] = source;
    item["scope"] = side.scope;
    item["path"] = path.string();
    return item;
}

// A shell-style pattern with '*' only, matched against the whole text.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern.front() == '*') {
        for (std::size_t i = 0; i <= text.size(); ++i)
            if (wildcard_match(pattern.substr(1), text.substr(i))) return true;
        return false;
    }
    return !text.empty() && pattern.front() == text.front() && wildcard_match(pattern.substr(1), text.substr(1));
}

}  // namespace

std::optional<std::string> FrontMatter::get(std::string_view key) const {
    // Lookup ignores case, and the first matching pair wins.
    for (const auto& [k, v] : fields)
        if (to_lower_ascii(k) == to_lower_ascii(key)) return v;
    return std::nullopt;
}

FrontMatter parse_front_matter(std::string_view text) {
    FrontMatter out;
    auto lines = lines_of(text);
    std::size_t body_from = 0;
    if (!lines.empty() && trim(lines[0]) == "---") {
        std::size_t i = 1;
        for (; i < lines.size(); ++i) {
            if (trim(lines[i]) == "---") break;
            auto colon = lines[i].find(':');
            if (colon == std::string_view::npos) continue;
            std::string key = trim(lines[i].substr(0, colon));
            if (key.empty()) continue;
            out.fields.emplace_back(key, unquote(lines[i].substr(colon + 1)));
        }
        // No closing line: the whole text is body.
        body_from = i < lines.size() ? i + 1 : 0;
        if (body_from == 0) out.fields.clear();
    }
    std::string body;
    for (std::size_t i = body_from; i < lines.size(); ++i) {
        if (i > body_from) body += '\n';
        body += lines[i];
    }
    out.body = trim(body);
    return out;
}

// Configuration entries come first, as a string or as [spec, options]; any other shape is skipped.
// The two folders follow, each read non-recursively and sorted. This order is what
// plugin_load_order depends on.
std::vector<Json> plugin_items(const EngineSide& side) {
    std::vector<Json> items;
    if (side.config.is_object() && side.config.contains("plugin") && side.config["plugin"].is_array()) {
        for (const auto& entry : side.config["plugin"]) {
            if (entry.is_string()) {
                items.push_back(plugin_item(entry.get<std::string>(), side, "config", side.config_file, nullptr));
            } else if (entry.is_array() && !entry.empty() && entry[0].is_string()) {
                Json options = entry.size() > 1 ? entry[1] : Json(nullptr);
                items.push_back(plugin_item(entry[0].get<std::string>(), side, "config", side.config_file, options));
            }
        }
    }
    for (const char* sub : {"plugin", "plugins"}) {
        for (const auto& file : files_in(side.folder / sub, {".ts", ".js"}, false)) {
            auto item = plugin_item("file://" + file.string(), side, "folder", side.folder / sub, nullptr);
            items.push_back(std::move(item));
        }
    }
    return items;
}

// Walking backwards and keeping the first key seen keeps each item's last place. Packages are
// keyed by name, so versions collapse. For example, [A, pkg@1, B, pkg@2] gives [A, B, pkg@2]. Each
// item needs string "spec" and "name" members, which plugin_item always sets.
std::vector<std::string> plugin_load_order(const std::vector<Json>& items) {
    std::vector<std::string> order;
    std::set<std::string> seen;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        std::string key = (*it)["path"].is_string() ? "file:" + (*it)["path"].get<std::string>()
                                                    : "pkg:" + (*it)["name"].get<std::string>();
        if (!seen.insert(key).second) continue;
        order.push_back((*it)["spec"].get<std::string>());
    }
    std::reverse(order.begin(), order.end());
    return order;
}

std::vector<Json> agent_items(const EngineSide& side) {
    std::vector<Json> items;
    std::set<std::string> names;
    // The engine reads the agent folders after the configuration files, so a file's definition wins.
    for (const char* sub : {"agent", "agents"}) {
        auto folder = side.folder / sub;
        // Sub-folders are walked, so "agents/review/deep.md" is named "review/deep".
        for (const auto& file : files_in(folder, {".md"}, true)) {
            auto text = read_text_file(file);
            if (!text) continue;
            auto front = parse_front_matter(*text);
            Json fields = Json::object();
            // Keys keep their case here, and agent_item looks them up exactly. So a header written
            // "Description:" gives a null description. A repeated key keeps its later value.
            for (const auto& [k, v] : front.fields) fields[k] = v;
            auto name = file.lexically_relative(folder).replace_extension().generic_string();
            // When both "agent" and "agents" define the same name, the first file read wins.
            if (!names.insert(name).second) continue;
            items.push_back(agent_item(name, fields, "file", side, file));
        }
    }
    if (side.config.is_object() && side.config.contains("agent") && side.config["agent"].is_object()) {
        for (const auto& [name, fields] : side.config["agent"].items()) {
            if (!names.insert(name).second) continue;
            items.push_back(agent_item(name, fields, "config", side, side.config_file));
        }
    }
    return items;
}

Result<Json> command_record(const fs::path& folder, const std::string& name) {
    auto path = folder / (name + ".md");
    // A read failure is returned as the error.
    TRY(auto text, read_text_file(path));
    auto front = parse_front_matter(text);
    Json item = Json::object();
    item["name"] = name;
    item["description"] = opt_json(front.get("description"));
    item["agent"] = opt_json(front.get("agent"));
    item["model"] = opt_json(front.get("model"));
    // Only the exact, lowercase text "true" turns subtask on.
    item["subtask"] = front.get("subtask").value_or("") == "true";
    item["template"] = front.body;
    item["path"] = path.string();
    return item;
}

bool mcp_disabled_by_tools(const std::string& name, const Json& tools) {
    // Only false boolean entries that contain '*' count. For server "github", "github_*" and
    // "git*" match both probe names. "*_a" matches only the first, so it does not count.
    if (!tools.is_object()) return false;
    // A pattern that matches two made-up tool names of the server covers every tool of it.
    for (const auto& [pattern, value] : tools.items()) {
        if (!value.is_boolean() || value.get<bool>()) continue;
        if (pattern.find('*') == std::string::npos) continue;
        if (wildcard_match(pattern, name + "_a") && wildcard_match(pattern, name + "_zz_9")) return true;
    }
    return false;
}

std::vector<Json> mcp_items(const EngineSide& side, const Json& tools) {
    std::vector<Json> items;
    if (!side.config.is_object() || !side.config.contains("mcp") || !side.config["mcp"].is_object()) return items;
    for (const auto& [name, config] : side.config["mcp"].items()) {
        Json item = Json::object();
        item["name"] = name;
        item["config"] = config;
        // This is the configuration file's path. The server's config is passed through unmasked.
        item["source"] = side.config_file.string();
        item["disabledByTools"] = mcp_disabled_by_tools(name, tools);
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<fs::path> mcp_auth_file() {
    // An empty variable counts as unset.
    if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty()) return fs::path(*xdg) / "opencode" / "mcp-auth.json";
    if (auto home = env_var("HOME"); home && !home->empty())
        return fs::path(*home) / ".local" / "share" / "opencode" / "mcp-auth.json";
    return std::nullopt;
}

}  // namespace lanterna::server_program
