#pragma once
// The workspace's configuration as the interface edits it: the project's engine configuration (JSON5) and
// ".opencode/quillion.json", read whole (unknown keys included), changed by merge patches and written back
// atomically. Also the masking of secret values for callers that may not read them.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace lanterna::server_program {

namespace fs = std::filesystem;

// A file that exists but cannot be used as it stands: reported with its path, never overwritten.
struct FileProblem {
    std::string file;
    std::string message;
};

// A configuration file as read: its path, whether it exists, and its value (null when missing).
struct LoadedFile {
    fs::path path;
    bool exists = false;
    Json value;
    std::string text;  // the file's text as read
};

// The engine configuration file of a scope (opencode_config_path), parsed as JSON5; the top level must be an
// object.
std::optional<FileProblem> load_engine_config(const fs::path& path, LoadedFile& out);
// ".opencode/quillion.json" as strict JSON; the top level must be an object. A missing file reads as the
// default configuration of the folder.
std::optional<FileProblem> load_quillion_file(const std::string& directory, LoadedFile& out);

// The engine configuration after `patch`: the file's text edited in place where that gives exactly `next`
// (comments and layout kept), else `next` written anew as JSON.
Result<std::string> patched_engine_config_text(const LoadedFile& file, const Json& patch, const Json& next);

// JSON merge patch: objects merge, null removes the key, any other value replaces. Existing keys keep their
// place; new keys go last.
void merge_patch(Json& target, const Json& patch);
// The engine's layering of two configurations: objects merge recursively, anything else in `over` wins.
Json layer_configs(Json base, const Json& over);

// What a collaborator sees in place of a secret value.
inline constexpr const char* kMaskedValue = "********";
// String values of environment, env and headers maps, and of keys naming keys, tokens, secrets and passwords,
// replaced by kMaskedValue.
Json mask_secrets(const Json& value);
// Leaves of `patch` that hold kMaskedValue take the value at the same place in `current` (or are dropped when
// there is none), so a configuration read masked and sent back whole does not replace secrets with the mask.
void restore_masked(Json& patch, const Json& current);

// The rules of the workspace file, checked before it is written: `version` a 32-bit unsigned number,
// `authorizedRoots` a list of strings, `workspace` and `reload` objects or null (their members as the record
// defines them). Unknown keys are allowed.
Status check_quillion_config(const Json& value);

// Text for the files: the engine configuration as pretty JSON with a final newline; quillion.json as pretty
// JSON without one. A value holding Infinity or NaN cannot be written (the error says so).
Result<std::string> engine_config_text(const Json& value);

}  // namespace lanterna::server_program
