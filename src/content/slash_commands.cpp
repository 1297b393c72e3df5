/*
 * Manages user-defined command files. commands_dir maps a scope to a folder, and list, write and
 * delete act on "{name}.md" files inside it. Writing cleans the name with sanitize_command_name
 * and renders the file with command_file_text: a front-matter block of quoted values followed by
 * the trimmed template. Write and delete clean names the same way, so the same input addresses the
 * same file.
 */
#include "content/slash_commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "content/content_files.h"
#include "core/env.h"
#include "core/files.h"
#include "core/record_fields.h"
#include "core/text.h"

namespace lanterna {
namespace {

// Missing values and blank values both count as absent, so neither gets a header line.
bool present(const std::optional<std::string>& value) { return value && !is_blank(*value); }

}  // namespace

Result<OpencodeCommand> opencode_command_from_json(const Json& value) {
    TRY(auto fields, RecordFields::open(value, "OpencodeCommand"));
    OpencodeCommand command;
    TRY(command.name, fields.string("name"));
    TRY(command.description, fields.opt_string("description"));
    TRY(command.agent, fields.opt_string("agent"));
    TRY(command.model, fields.opt_string("model"));
    // Read only when the field is present; otherwise subtask keeps its default of false.
    if (fields.find("subtask")) {
        TRY(command.subtask, fields.boolean("subtask"));
    }
    TRY(command.template_text, fields.string("template"));
    return command;
}

// Example: " /deploy app!" gives "deployapp". The result holds only the kept characters, so it
// never contains '/', '\' or '.'.
std::string sanitize_command_name(const std::string& text) {
    auto trimmed = trim(text);
    std::string_view rest = trimmed;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string name;
    for (char c : rest) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (keep) name += c;
    }
    return name;
}

// Example: a value holding a real line break between a and b becomes "a\nb" with a backslash and
// the letter n, so it stays on one header line.
std::string quote_frontmatter_value(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: out += c; break;
        }
    }
    return out + "\"";
}

// Values are trimmed before quoting, and subtask is written only when true. Example: description "
// Ship it " with subtask true gives "---", `description: "Ship it"`, "subtask: true", "---", then
// the template.
std::string command_file_text(const OpencodeCommand& command) {
    std::string text = "---\n";
    if (present(command.description))
        text += "description: " + quote_frontmatter_value(trim(*command.description)) + "\n";
    if (present(command.agent)) text += "agent: " + quote_frontmatter_value(trim(*command.agent)) + "\n";
    if (present(command.model)) text += "model: " + quote_frontmatter_value(trim(*command.model)) + "\n";
    if (command.subtask) text += "subtask: true\n";
    text += "---\n";
    text += trim(command.template_text);
    text += "\n";
    return text;
}

// Scope and projectDir are trimmed before use, and XDG_CONFIG_HOME takes precedence over HOME.
// Example: scope "global" with XDG_CONFIG_HOME=/x gives /x/opencode/commands.
Result<fs::path> commands_dir(const std::string& scope, const std::string& project_dir) {
    auto which = trim(scope);
    auto project = trim(project_dir);
    if (which == "workspace") {
        if (project.empty()) return make_error("projectDir is required");
        TRY_STATUS(reject_nul(project, "projectDir"));
        return fs::path(project) / ".opencode" / "commands";
    }
    if (which == "global") {
        // An empty variable counts as unset: it would point at the working directory.
        if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty())
            return fs::path(*xdg) / "opencode" / "commands";
        if (auto home = env_var("HOME"); home && !home->empty())
            return fs::path(*home) / ".config" / "opencode" / "commands";
        return make_error("Unable to resolve config directory");
    }
    return make_error("scope must be 'workspace' or 'global'");
}

// A folder that does not exist gives an empty list, not an error. Only ".md" entries whose stem is
// valid UTF-8 are kept, and they are sorted bytewise. The loop advances with increment(ec), so a
// failed step is reported after the loop instead of being thrown.
Result<std::vector<std::string>> opencode_command_list(const std::string& scope, const std::string& project_dir) {
    TRY(auto dir, commands_dir(scope, project_dir));
    if (!entry_exists(dir)) return std::vector<std::string>{};
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return make_error(fmt::format("Failed to read {}: {}", dir.string(), error_code_text(ec)));
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const auto& file = it->path();
        if (file.extension() != ".md") continue;
        auto stem = file.stem().string();
        if (is_valid_utf8(stem)) names.push_back(std::move(stem));
    }
    if (ec) return make_error(fmt::format("Failed to read entry: {}", error_code_text(ec)));
    std::sort(names.begin(), names.end());
    return names;
}

Result<ExecResult> opencode_command_write(const std::string& scope, const std::string& project_dir,
                                          const OpencodeCommand& command) {
    // The name is checked before the folder is resolved or created.
    auto name = sanitize_command_name(command.name);
    if (name.empty()) return make_error("command.name is required");
    TRY(auto dir, commands_dir(scope, project_dir));
    if (auto made = create_dirs(dir); !made.ok())
        return make_error(fmt::format("Failed to create {}: {}", dir.string(), made.error()));
    if (is_blank(command.template_text)) return make_error("command.template is required");
    auto file = dir / (name + ".md");
    if (auto written = write_file(file, command_file_text(command)); !written.ok())
        return make_error(fmt::format("Failed to write {}: {}", file.string(), written.error()));
    return exec_success(fmt::format("Wrote {}", file.string()));
}

Result<ExecResult> opencode_command_delete(const std::string& scope, const std::string& project_dir,
                                           const std::string& name_text) {
    auto name = sanitize_command_name(name_text);
    if (name.empty()) return make_error("name is required");
    TRY(auto dir, commands_dir(scope, project_dir));
    auto file = dir / (name + ".md");
    // A file that does not exist still reports "Deleted". fs::remove returning false with no error
    // code also counts as success.
    if (entry_exists(file)) {
        std::error_code ec;
        if (!fs::remove(file, ec) && ec)
            return make_error(fmt::format("Failed to delete {}: {}", file.string(), error_code_text(ec)));
    }
    return exec_success(fmt::format("Deleted {}", file.string()));
}

}  // namespace lanterna
