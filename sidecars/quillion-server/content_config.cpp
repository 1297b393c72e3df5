/*
 * Loads the workspace's two configuration files into LoadedFile records, changes their values with
 * JSON merge patches or the engine's layering, and hides secret strings from readers. It can also
 * put the real secrets back when a masked copy is sent back, checks the workspace file's rules,
 * and builds the text to write. A file that exists but cannot be read or parsed comes back as a
 * FileProblem instead of being replaced. A missing engine file leaves the value null, while a
 * missing workspace file yields the folder's default configuration. The engine file's text is kept
 * at load so that patched_engine_config_text can edit it in place.
 */
#include "quillion-server/content_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "content/content_files.h"
#include "core/files.h"
#include "core/json5.h"
#include "core/text.h"
#include "quillion-server/content_json5_edit.h"
#include "workspace/quillion_config.h"

namespace lanterna::server_program {
namespace {

// Reads a file that may be missing; a folder or a special file under the name is a problem, not "missing".
std::optional<FileProblem> read_existing(const fs::path& path, bool& exists, std::string& text) {
    // `exists` is set before any check, so callers can tell a missing file from a problem. `text`
    // is left untouched when the file is missing.
    exists = entry_exists(path);
    if (!exists) return std::nullopt;
    if (!is_file(path)) return FileProblem{path.string(), fmt::format("{} is not a regular file", path.string())};
    auto read = read_text_file(path);
    if (!read) return FileProblem{path.string(), fmt::format("Failed to read {}: {}", path.string(), read.error())};
    text = std::move(read).value();
    return std::nullopt;
}

// The match is on substrings of the lowercased key. For example, "openaiApiKey" becomes
// "openaiapikey", which contains "apikey", so it counts as a secret name.
bool names_secret(const std::string& key) {
    auto lower = to_lower_ascii(key);
    for (const char* word : {"apikey", "api_key", "api-key", "token", "secret", "password", "authorization"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// These are exact names, ignoring case. Everything below such a key is masked, whatever its shape.
bool holds_secrets(const std::string& key) {
    auto lower = to_lower_ascii(key);
    return lower == "environment" || lower == "env" || lower == "headers";
}

// Every string at any depth becomes the mask, while numbers, booleans and null stay. For example,
// {"A":"x","N":1} becomes {"A":"********","N":1}.
Json mask_all_strings(const Json& value) {
    if (value.is_string()) return kMaskedValue;
    if (!value.is_structured()) return value;
    Json out = value;
    for (auto& item : out) item = mask_all_strings(item);
    return out;
}

}  // namespace

// The value is reset to null first, so a missing file reads as null.
std::optional<FileProblem> load_engine_config(const fs::path& path, LoadedFile& out) {
    out.path = path;
    out.value = nullptr;
    std::string text;
    if (auto problem = read_existing(path, out.exists, text)) return problem;
    if (!out.exists) return std::nullopt;
    // The raw text is kept even when parsing then fails. A later in-place edit works on this text.
    out.text = text;
    // An empty file is what an editor leaves behind; the engine reads it as no settings.
    if (is_blank(text)) {
        out.value = Json::object();
        return std::nullopt;
    }
    auto parsed = parse_json5(text);
    if (!parsed)
        return FileProblem{path.string(), fmt::format("Failed to parse {}: {}", path.string(), parsed.error())};
    if (!parsed->is_object())
        return FileProblem{path.string(), fmt::format("{} does not hold a JSON object", path.string())};
    out.value = std::move(parsed).value();
    return std::nullopt;
}

// This is strict JSON, not JSON5. `out.text` is not filled here.
std::optional<FileProblem> load_quillion_file(const std::string& directory, LoadedFile& out) {
    out.path = quillion_config_path(directory);
    std::string text;
    if (auto problem = read_existing(out.path, out.exists, text)) return problem;
    if (!out.exists) {
        out.value = quillion_config_to_json(default_quillion_config(directory));
        return std::nullopt;
    }
    auto parsed = parse_json(text);
    if (!parsed)
        return FileProblem{out.path.string(), fmt::format("Failed to parse {}: {}", out.path.string(), parsed.error())};
    if (!parsed->is_object())
        return FileProblem{out.path.string(), fmt::format("{} does not hold a JSON object", out.path.string())};
    out.value = std::move(parsed).value();
    return std::nullopt;
}

// A patch that is not an object replaces the whole target. For example, target {"a":{"b":1,"c":2}}
// with patch {"a":{"b":null,"d":3}} gives {"a":{"c":2,"d":3}}.
void merge_patch(Json& target, const Json& patch) {
    if (!patch.is_object()) {
        target = patch;
        return;
    }
    if (!target.is_object()) target = Json::object();
    for (const auto& [key, value] : patch.items()) {
        if (value.is_null()) {
            target.erase(key);
        } else if (value.is_object() && target.contains(key)) {
            merge_patch(target[key], value);
        } else {
            // New values are merged into null rather than copied, so nulls nested in them are
            // dropped. For example, patch {"x":{"y":null}} adds "x" as {}.
            Json fresh = nullptr;
            merge_patch(fresh, value);
            target[key] = std::move(fresh);
        }
    }
}

// Unlike merge_patch, a null inside `over` is stored as null instead of removing the key. For
// example, base {"a":{"x":1},"b":2} with over {"a":{"y":2},"b":null} gives
// {"a":{"x":1,"y":2},"b":null}. A top-level null `over` leaves `base` as it is.
Json layer_configs(Json base, const Json& over) {
    if (!base.is_object() || !over.is_object()) return over.is_null() ? base : over;
    for (const auto& [key, value] : over.items()) {
        if (base.contains(key) && base[key].is_object() && value.is_object())
            base[key] = layer_configs(base[key], value);
        else
            base[key] = value;
    }
    return base;
}

Json mask_secrets(const Json& value) {
    if (!value.is_structured()) return value;
    Json out = value;
    if (out.is_object()) {
        for (auto& [key, item] : out.items()) {
            // A key that only names a secret is masked when its value is a string. Under such a
            // key, an object or array is walked by the normal rules instead.
            if (holds_secrets(key) || (names_secret(key) && item.is_string()))
                item = mask_all_strings(item);
            else
                item = mask_secrets(item);
        }
    } else {
        for (auto& item : out) item = mask_secrets(item);
    }
    return out;
}

// Only object members are walked. A masked leaf takes whatever `current` holds at that place, even
// a value that is not a string. Below a key that `current` lacks, a null counterpart is passed, so
// masked leaves there are dropped.
void restore_masked(Json& patch, const Json& current) {
    if (!patch.is_object()) return;
    for (auto it = patch.begin(); it != patch.end();) {
        const Json* before = current.is_object() && current.contains(it.key()) ? &current[it.key()] : nullptr;
        if (it->is_string() && it->get<std::string>() == kMaskedValue) {
            if (before) {
                *it = *before;
            } else {
                // erase hands back the next member, so the increment is skipped.
                it = patch.erase(it);
                continue;
            }
        } else if (it->is_object()) {
            restore_masked(*it, before ? *before : Json(nullptr));
        }
        ++it;
    }
}

Status check_quillion_config(const Json& value) {
    if (!value.contains("version") || value["version"].is_null()) return make_error("`version` is required");
    const auto& version = value["version"];
    // A negative, fractional or non-numeric version fails is_number_unsigned. The upper bound
    // keeps the value within 32 bits.
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 0xffffffffull)
        return make_error("`version` must be a whole number from 0 to 4294967295");
    if (value.contains("authorizedRoots") && !value["authorizedRoots"].is_null()) {
        const auto& roots = value["authorizedRoots"];
        if (!roots.is_array() || !std::all_of(roots.begin(), roots.end(), [](const Json& r) { return r.is_string(); }))
            return make_error("`authorizedRoots` must be a list of folder paths (strings)");
    }
    for (const char* key : {"workspace", "reload"})
        if (value.contains(key) && !value[key].is_null() && !value[key].is_object())
            return make_error(fmt::format("`{}` must be an object or null", key));
    // The record's own decoder has the last word on the members inside those objects.
    auto decoded = quillion_config_from_json(value);
    if (!decoded) return make_error(decoded.error());
    return ok_status();
}

Result<std::string> engine_config_text(const Json& value) {
    // JSON5 input can hold these values, but plain JSON output cannot.
    if (has_non_finite_number(value))
        return make_error("the engine configuration holds Infinity or NaN, which JSON cannot carry");
    return to_pretty_json(value) + "\n";
}

Result<std::string> patched_engine_config_text(const LoadedFile& file, const Json& patch, const Json& next) {
    // An in-place edit is tried only on an existing, non-blank text. When patch_json5_text gives
    // nothing, the file is written anew from `next`, and its comments and layout are lost.
    if (file.exists && !is_blank(file.text))
        if (auto edited = patch_json5_text(file.text, patch, next)) return std::move(*edited);
    return engine_config_text(next);
}

}  // namespace lanterna::server_program
