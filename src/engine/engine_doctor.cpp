/*
 * Builds a diagnostic JSON record for the engine executable. It resolves which binary would run,
 * with a caller-given binary path in force during resolution. If one is found, it runs that binary
 * twice under a timeout, once with "serve --help" and once with "--version", and folds the
 * captured output into the record. Every key is set up front with a null or false default, so a
 * missing binary or a failed probe still yields the full shape.
 */
#include "engine/engine_doctor.h"

#include "core/text.h"
#include "engine/engine_resolution.h"
#include "paths/paths.h"
#include "platform/process.h"

namespace lanterna {

namespace {

// A probe that hangs must not hold the main thread for good.
constexpr std::chrono::seconds kProbeTimeout{30};

// Output that is empty after trimming becomes null; otherwise only its last max_chars characters
// are kept, and npos keeps the whole text.
Json trimmed_or_null(const std::string& bytes, std::size_t max_chars) {
    std::string text = trim(to_valid_utf8(bytes));
    if (text.empty()) return nullptr;
    return keep_last_chars(text, max_chars);
}

SpawnOptions probe(const fs::path& program, std::vector<std::string> args) {
    SpawnOptions o;
    o.program = program.string();
    o.args = std::move(args);
    for (auto& [name, value] : child_env_adjustments()) o.env.push_back({name, value});
    return o;
}

}  // namespace

Json engine_doctor(bool prefer_sidecar, const std::optional<std::string>& opencode_bin_path) {
    auto resource = resource_dir();
    auto exe = exe_dir();
    // The guard lives until the function returns, so resolve_engine below sees the override.
    BinPathOverride override_guard(opencode_bin_path);
    auto resolution = resolve_engine(prefer_sidecar, resource, exe);

    Json out = Json::object();
    out["found"] = resolution.path.has_value();
    out["inPath"] = resolution.path ? resolution.in_path : false;
    out["resolvedPath"] = resolution.path ? Json(to_valid_utf8(resolution.path->string())) : Json(nullptr);
    out["version"] = nullptr;
    out["supportsServe"] = false;
    out["notes"] = resolution.notes;
    out["serveHelpStatus"] = nullptr;
    out["serveHelpStdout"] = nullptr;
    out["serveHelpStderr"] = nullptr;
    if (!resolution.path) return out;

    // If the spawn itself fails, the defaults stay; supportsServe is true only when "serve --help"
    // exits successfully.
    if (auto help = run_process(probe(*resolution.path, {"serve", "--help"}), kProbeTimeout); help.ok()) {
        out["supportsServe"] = help->success();
        out["serveHelpStatus"] = help->exit_code ? Json(*help->exit_code) : Json(nullptr);
        out["serveHelpStdout"] = trimmed_or_null(help->stdout_bytes, 4000);
        out["serveHelpStderr"] = trimmed_or_null(help->stderr_bytes, 4000);
    }
    if (auto version = run_process(probe(*resolution.path, {"--version"}), kProbeTimeout); version.ok()) {
        Json v = trimmed_or_null(version->stdout_bytes, std::string::npos);
        // Falls back to stderr when stdout is empty after trimming; stdout wins when both have
        // text.
        if (v.is_null()) v = trimmed_or_null(version->stderr_bytes, std::string::npos);
        out["version"] = v;
    }
    return out;
}

}  // namespace lanterna
