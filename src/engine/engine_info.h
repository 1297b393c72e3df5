/*
 * The strings runtime_name gives are the ones parse_runtime reads back. A default EngineInfo is
 * not running, uses the direct runtime and has every other field absent. to_json renders the
 * record for command answers.
 */
#pragma once
// The engine information record every engine command answers with, and the two runtimes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace lanterna {

enum class EngineRuntime { Direct, Orchestrator };

// "direct" / "quillion-orchestrator"
std::string_view runtime_name(EngineRuntime runtime);
std::optional<EngineRuntime> parse_runtime(std::string_view name);

struct EngineInfo {
    bool running = false;
    EngineRuntime runtime = EngineRuntime::Direct;
    std::optional<std::string> base_url;
    std::optional<std::string> project_dir;
    std::optional<std::string> hostname;
    std::optional<std::uint16_t> port;
    std::optional<std::string> opencode_username;
    std::optional<std::string> opencode_password;
    std::optional<std::int64_t> pid;
    std::optional<std::string> last_stdout;
    std::optional<std::string> last_stderr;
};

Json to_json(const EngineInfo& info);

}  // namespace lanterna
