/*
 * Maps the runtime enum to and from its wire names, and turns an engine information record into a
 * JSON object in which every key is always present, with null for each absent optional field.
 */
#include "engine/engine_info.h"

namespace lanterna {

std::string_view runtime_name(EngineRuntime runtime) {
    // Any value other than Direct is named as the orchestrator.
    return runtime == EngineRuntime::Direct ? "direct" : "quillion-orchestrator";
}

std::optional<EngineRuntime> parse_runtime(std::string_view name) {
    if (name == "direct") return EngineRuntime::Direct;
    if (name == "quillion-orchestrator") return EngineRuntime::Orchestrator;
    // Unknown names, including a different letter case, give no runtime.
    return std::nullopt;
}

namespace {
// A present optional becomes its value, an absent one JSON null.
template <typename T>
Json opt(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}
}  // namespace

Json to_json(const EngineInfo& info) {
    Json out = Json::object();
    out["running"] = info.running;
    out["runtime"] = std::string(runtime_name(info.runtime));
    out["baseUrl"] = opt(info.base_url);
    out["projectDir"] = opt(info.project_dir);
    out["hostname"] = opt(info.hostname);
    out["port"] = opt(info.port);
    out["opencodeUsername"] = opt(info.opencode_username);
    out["opencodePassword"] = opt(info.opencode_password);
    out["pid"] = opt(info.pid);
    out["lastStdout"] = opt(info.last_stdout);
    out["lastStderr"] = opt(info.last_stderr);
    return out;
}

}  // namespace lanterna
