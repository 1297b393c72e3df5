#pragma once
// Docker through its command line only: where the `docker` program may be, and running it under a time limit,
// falling back from one candidate to the next.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace lanterna {

struct DockerCommandOutput {
    std::string program;
    int status = -1;  // -1 when ended by a signal
    std::string stdout_text;
    std::string stderr_text;
};

// Where candidates come from; `docker_candidates()` fills it from the environment and the system.
struct DockerCandidateSources {
    std::vector<std::optional<std::string>> overrides;  // QUILLION_DOCKER_BIN, QUILLN_DOCKER_BIN, DOCKER_BIN
    std::optional<std::string> path_var;
    std::vector<std::string> path_helper_dirs;
    std::vector<std::string> fixed = {"/opt/homebrew/bin/docker", "/usr/local/bin/docker",
                                      "/Applications/Docker.app/Contents/Resources/bin/docker"};
};

DockerCandidateSources docker_candidate_sources();
// Ordered, without duplicates, keeping entries that exist with an execute bit (or unreadable permissions).
std::vector<std::string> docker_candidates(const DockerCandidateSources& sources);
std::vector<std::string> docker_candidates();

// The directories of "/usr/libexec/path_helper -s" output: the first `PATH=` line with a quoted value.
std::vector<std::string> parse_path_helper_output(const std::string& output);

// Runs one Docker invocation: tries `candidates` in order. Limit in whole seconds.
Result<DockerCommandOutput> run_docker_with(const std::vector<std::string>& candidates,
                                            const std::vector<std::string>& args, std::chrono::seconds limit);
// `docker_candidates()` followed by the bare name "docker".
Result<DockerCommandOutput> run_docker(const std::vector<std::string>& args, std::chrono::seconds limit);

using DockerRunner = std::function<Result<DockerCommandOutput>(const std::vector<std::string>&, std::chrono::seconds)>;

// Trimmed; over `max_bytes` it keeps the first `max_bytes` (cut on a character boundary) + "...[truncated]".
std::string clip_output(std::string_view text, std::size_t max_bytes = 1200);
// {status, stdout, stderr} with both texts clipped.
Json docker_output_record(const DockerCommandOutput& output, std::size_t max_bytes = 1200);

inline constexpr const char* kDockerBinHint =
    "Set QUILLION_DOCKER_BIN (or QUILLN_DOCKER_BIN) to your docker binary, e.g. /opt/homebrew/bin/docker";

}  // namespace lanterna
