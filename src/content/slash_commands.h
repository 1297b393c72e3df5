#pragma once
// User-defined slash commands of the engine: one Markdown file per command, "{name}.md", in
// ".opencode/commands" of a workspace (scope "workspace") or "opencode/commands" of the user's configuration
// folder (scope "global").
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "content/exec_result.h"
#include "core/json.h"
#include "core/result.h"

namespace lanterna {

namespace fs = std::filesystem;

struct OpencodeCommand {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> agent;
    std::optional<std::string> model;
    bool subtask = false;
    std::string template_text;
};

// Decodes the interface's record; the reason is the decoder's ("missing field `template`").
Result<OpencodeCommand> opencode_command_from_json(const Json& value);

// Trim, drop leading '/', keep ASCII letters, digits, '-' and '_'. Empty: no name.
std::string sanitize_command_name(const std::string& text);

// Wraps in double quotes, escaping tab, newline, carriage return, '"' and '\'.
std::string quote_frontmatter_value(const std::string& value);

// "---", the optional header lines, "---", the trimmed template and a newline.
std::string command_file_text(const OpencodeCommand& command);

// Fails with "scope must be 'workspace' or 'global'", "projectDir is required",
// "Unable to resolve config directory".
Result<fs::path> commands_dir(const std::string& scope, const std::string& project_dir);

Result<std::vector<std::string>> opencode_command_list(const std::string& scope, const std::string& project_dir);
Result<ExecResult> opencode_command_write(const std::string& scope, const std::string& project_dir,
                                          const OpencodeCommand& command);
Result<ExecResult> opencode_command_delete(const std::string& scope, const std::string& project_dir,
                                           const std::string& name);

}  // namespace lanterna
