/*
 * Brings a folder's engine configuration in line with a preset. adjust_engine_config reads the
 * file and parses it as JSON5, apply_preset edits the object in memory and records whether
 * anything differs, and only then is the object written back with sorted keys and two-space
 * indentation. Every preset removes "default_agent". "starter" and "automation" add the scheduler
 * plugin, and "starter" also adds a local devtools MCP server.
 */
#include "workspace/engine_config_preset.h"

#include <fmt/format.h>

#include <algorithm>

#include "content/engine_config.h"
#include "core/files.h"
#include "core/json5.h"

namespace lanterna {

namespace {

constexpr const char* kSchedulerPlugin = "opencode-scheduler";
constexpr const char* kDevtoolsServer = "chrome-devtools";

// Accepts "plugin" as one string or as an array; non-string array items and any other type yield
// nothing, so ["a", 3] gives ["a"].
std::vector<std::string> collect_plugins(const Json& config) {
    std::vector<std::string> plugins;
    auto it = config.find("plugin");
    if (it == config.end()) return plugins;
    if (it->is_string()) {
        plugins.push_back(it->get<std::string>());
    } else if (it->is_array()) {
        for (const auto& entry : *it)
            if (entry.is_string()) plugins.push_back(entry.get<std::string>());
    }
    return plugins;
}

}  // namespace

PresetAdjustment apply_preset(std::optional<Json> existing, const std::string& preset) {
    PresetAdjustment out;
    if (existing) {
        out.config = std::move(*existing);
    } else {
        out.config = Json::object();
        out.config["$schema"] = kEngineConfigSchemaUrl;
        out.changed = true;
    }
    Json& config = out.config;
    if (config.erase("default_agent") > 0) out.changed = true;

    if (preset == "starter" || preset == "automation") {
        auto collected = collect_plugins(config);
        auto plugins = collected;
        if (std::find(plugins.begin(), plugins.end(), kSchedulerPlugin) == plugins.end())
            plugins.emplace_back(kSchedulerPlugin);
        // Only an added scheduler sets changed, yet the next line always stores an array of the
        // collected strings. So {"plugin": "opencode-scheduler"} becomes an array in memory, and
        // that reaches disk only if another edit sets changed.
        if (plugins != collected) out.changed = true;
        config["plugin"] = plugins;
    }
    if (preset == "starter") {
        Json mcp = Json::object();
        // An "mcp" value that is not an object is discarded, so {"mcp": 5} ends up as an object
        // holding only the devtools server, with changed set. An existing devtools entry is kept
        // as it is.
        if (auto it = config.find("mcp"); it != config.end() && it->is_object()) mcp = *it;
        if (!mcp.contains(kDevtoolsServer)) {
            Json server = Json::object();
            server["type"] = "local";
            server["command"] = Json::array({"npx", "-y", "chrome-devtools-mcp@latest"});
            mcp[kDevtoolsServer] = std::move(server);
            out.changed = true;
        }
        config["mcp"] = std::move(mcp);
    }
    return out;
}

std::string sorted_pretty_json(const Json& value) {
    // nlohmann::json keeps object keys in a std::map, i.e. ascending byte order.
    nlohmann::json sorted = nlohmann::json::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    return sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status adjust_engine_config(const fs::path& folder, const std::string& preset) {
    auto file = opencode_config_file_in(folder);
    std::optional<Json> existing;
    if (path_exists(file)) {
        auto text = read_file(file);
        if (!text.ok()) return make_error(fmt::format("Failed to read {}: {}", file.string(), text.error()));
        auto parsed = parse_json5(*text);
        // Rewriting a file we cannot read as an object would lose the user's content: leave it alone.
        if (!parsed.ok() || !parsed->is_object()) return ok_status();
        existing = std::move(parsed).value();
    }
    auto adjusted = apply_preset(std::move(existing), preset);
    // An unchanged configuration is not rewritten, so the file keeps its JSON5 comments and layout
    // unless the preset actually needs an edit.
    if (!adjusted.changed) return ok_status();
    auto written = write_file(file, sorted_pretty_json(adjusted.config));
    if (!written.ok()) return make_error(fmt::format("Failed to write {}: {}", file.string(), written.error()));
    return ok_status();
}

}  // namespace lanterna
