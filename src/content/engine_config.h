#pragma once
// The engine's configuration file, "opencode.jsonc" or "opencode.json", in a project folder (scope "project")
// or in the user's engine configuration folder (scope "global"). The text is shown and written as is.
#include <filesystem>
#include <optional>
#include <string>

#include "content/exec_result.h"
#include "core/json.h"
#include "core/result.h"

namespace lanterna {

namespace fs = std::filesystem;

// The engine's published configuration schema, written as `$schema` into a configuration made from nothing.
inline constexpr const char* kEngineConfigSchemaUrl = "https://opencode.ai/config.json";

// In `folder`: "opencode.jsonc" if it exists, else "opencode.json" if it exists, else "opencode.jsonc".
fs::path opencode_config_file_in(const fs::path& folder);

// Fails with "scope must be 'project' or 'global'", "projectDir is required",
// "Unable to resolve config directory".
Result<fs::path> opencode_config_path(const std::string& scope, const std::string& project_dir);

struct OpencodeConfigFile {
    fs::path path;
    bool exists = false;
    std::optional<std::string> content;
};
// Keys `path`, `exists`, `content`.
Json opencode_config_file_json(const OpencodeConfigFile& file);

Result<OpencodeConfigFile> read_opencode_config(const std::string& scope, const std::string& project_dir);
// {ok true, status 0, stdout "Wrote {path}", stderr ""}
Result<ExecResult> write_opencode_config(const std::string& scope, const std::string& project_dir,
                                         const std::string& content);

// What an engine start does first: a project without a configuration file gets one holding only `$schema`
// (pretty JSON and a newline); an existing file is left untouched. Errors are the write's messages.
Status seed_project_opencode_config(const std::string& project_dir);

}  // namespace lanterna
