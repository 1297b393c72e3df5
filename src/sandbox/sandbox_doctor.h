#pragma once
// Whether sandboxes can be created, and why not: `docker --version`, then `docker info`, classified.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "sandbox/docker_runner.h"

namespace lanterna {

struct SandboxDoctorReport {
    bool installed = false;
    bool daemon_running = false;
    bool permission_ok = false;
    bool ready = false;
    std::optional<std::string> client_version;
    std::optional<std::string> server_version;
    std::optional<std::string> error;
    std::vector<std::string> candidates;
    std::optional<std::string> selected_bin;
    Json version_command;  // null or {status, stdout, stderr}
    Json info_command;
};

Json to_json(const SandboxDoctorReport& report);

struct DockerInfoFailure {
    bool permission_ok = true;
    bool daemon_running = true;
    std::string error;
};
// Classifies a non-zero `docker info` by the phrases in its output.
DockerInfoFailure classify_docker_info_failure(int status, const std::string& stdout_text,
                                               const std::string& stderr_text);
// "docker version ..." first line, trimmed; none otherwise.
std::optional<std::string> docker_client_version(const std::string& stdout_text);
// The text after "Server Version:" on the first line that begins with it.
std::optional<std::string> docker_server_version(const std::string& stdout_text);

SandboxDoctorReport sandbox_doctor(const std::vector<std::string>& candidates, const DockerRunner& run);
SandboxDoctorReport sandbox_doctor();

}  // namespace lanterna
