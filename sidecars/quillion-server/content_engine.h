#pragma once
// What the engine loads for a workspace besides its configuration values: plugins, agents, commands and MCP
// servers, read from the same files and folders the engine reads, project and global.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace lanterna::server_program {

namespace fs = std::filesystem;

// The "---" header of a Markdown file as key/value pairs (double-quoted values unescaped, single quotes
// removed), and the body after it, trimmed.
struct FrontMatter {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::optional<std::string> get(std::string_view key) const;
};
FrontMatter parse_front_matter(std::string_view text);

// The two sides the engine reads, each with its configuration object (null when it has none) and its own
// folder of engine files: the project's ".opencode" and the user's engine configuration folder.
struct EngineSide {
    std::string scope;  // "project" or "global"
    fs::path config_file;
    Json config;
    fs::path folder;
};

// {name, spec, scope, source ("config" or "folder"), definedIn, path (the file for a local plugin, else null),
// options (the second element of a [spec, options] entry, else null)}
std::vector<Json> plugin_items(const EngineSide& side);
// The specs in the order the engine loads them: the sides in the given order, in each the configuration's
// `plugin` entries then the files of its plugin folders; a package (or file) named twice loads once, at its last
// place.
std::vector<std::string> plugin_load_order(const std::vector<Json>& items);

// {name, description, mode, model, source ("config" or "file"), scope, path}
std::vector<Json> agent_items(const EngineSide& side);

// {name, description, agent, model, subtask, template, path} of "{folder}/{name}.md".
Result<Json> command_record(const fs::path& folder, const std::string& name);

// {name, config, source (the file), disabledByTools}; `tools` is the layered `tools` map of both sides.
std::vector<Json> mcp_items(const EngineSide& side, const Json& tools);
// True when `tools` turns off every tool of the server: a false entry "{name}_*" or a wildcard that covers it.
bool mcp_disabled_by_tools(const std::string& name, const Json& tools);

// Where the engine keeps its MCP sign-ins: "opencode/mcp-auth.json" in XDG_DATA_HOME, else in
// HOME/.local/share. None when neither is set.
std::optional<fs::path> mcp_auth_file();

}  // namespace lanterna::server_program
