#pragma once
// The router program's command lines, its startup failure text, and its status answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/process.h"

namespace lanterna {

std::vector<std::string> router_serve_args(const std::string& workspace_path,
                                           const std::optional<std::string>& opencode_url);
std::vector<EnvChange> router_serve_env(std::uint16_t health_port, const std::optional<std::string>& username,
                                        const std::optional<std::string>& password);

// "OpenCodeRouter exited during startup (code {}).{}" with the collected output sections.
std::string router_startup_exit_message(std::optional<int> exit_code, const std::string& out, const std::string& err);
// The lower-cased message names a taken port.
bool is_port_clash(const std::string& message);

// Healthy only with status 200 and a JSON body; the body then.
std::optional<Json> router_health(std::uint16_t port);

struct RouterRun {
    int status = -1;
    std::string stdout_text;
    std::string stderr_text;
};
// Runs the sidecar `zudivodu-rozaza` to completion (with a time limit); the error is the spawn's.
Result<RouterRun> run_router_program(const std::vector<std::string>& args);

// The status record of `opencodeRouter_status` from the program's `status --json` answer.
Json router_status_record(bool running, const std::optional<std::uint16_t>& manager_health_port, const Json& program);

}  // namespace lanterna
