#pragma once
// A detached sandbox host: the orchestrator program started in its detached mode, serving a workspace through
// a `quillion-server` on a loopback port (optionally inside Docker), with progress events while it comes up.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "sandbox/docker_runner.h"

namespace lanterna {

inline constexpr const char* kSandboxProgressEvent = "lanterna://sandbox-create-progress";

struct DetachedStartArgs {
    std::string workspace_path;
    std::optional<std::string> sandbox_backend;
    std::optional<std::string> run_id;
    std::optional<std::string> quillion_token;
    std::optional<std::string> quillion_host_token;
};

struct DetachedStartResult {
    std::string quillion_url;
    std::string token;
    std::optional<std::string> owner_token;
    std::string host_token;
    std::uint16_t port = 0;
    bool docker = false;
    std::string run_id;
    std::optional<std::string> container_name;
};

Json to_json(const DetachedStartResult& result);

// "docker" after trimming and lower-casing.
bool is_docker_backend(const std::optional<std::string>& backend);
// "quillion-orchestrator-" + the run id with every character outside [A-Za-z0-9._-] replaced by "-", cut to 24.
std::string sandbox_container_name(std::string_view run_id);

// The arguments of the detached host (12, or 14 with Docker).
std::vector<std::string> detached_host_args(const std::string& workspace_path, std::uint16_t port,
                                            const std::string& run_id, bool docker);

// "Timed out waiting for Lanterna server (...)"
std::string detached_timeout_text(std::uint64_t elapsed_ms, const std::string& url,
                                  const std::optional<std::string>& last_error,
                                  const std::optional<std::string>& container_state,
                                  const std::optional<std::string>& probe_error);

// Tuning for tests: the limits of the health wait.
struct DetachedStartLimits {
    std::chrono::seconds docker_wait{90};
    std::chrono::seconds plain_wait{12};
};

Result<DetachedStartResult> orchestrator_start_detached(const DetachedStartArgs& args,
                                                        const DetachedStartLimits& limits = {});

}  // namespace lanterna
