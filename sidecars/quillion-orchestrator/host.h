#pragma once
// `start`: a host that serves one workspace through a quillion-server on a loopback port, either here (engine,
// router and server under supervision until SIGTERM) or inside a Docker container. With --detach it leaves its
// caller at once: its own session, its output in a log file in its data folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace lanterna::orchestrator_program {

struct HostOptions {
    std::string workspace;
    std::string approval = "auto";
    bool router = false;
    bool detach = false;
    std::uint16_t port = 0;
    std::string run_id;
    bool docker = false;
    std::string listen_host = "127.0.0.1";
};

// The flags of `start`; the error names the offending flag.
Result<HostOptions> parse_start_flags(const std::vector<std::string>& args);

// <orchestrator data dir>/hosts/<run id as in the container name>: host.log and host.json.
std::filesystem::path host_data_dir(const std::string& run_id);

// QUILLION_SANDBOX_IMAGE when set, else kDefaultSandboxImage.
inline constexpr const char* kDefaultSandboxImage = "quillion-sandbox:latest";
std::string sandbox_image();

// QUILLION_SANDBOX_NETWORK when set (trimmed), else empty: Docker's default network.
std::string sandbox_network();

// `docker run -d ...` for the host inside a container: named after the run id, the port published on loopback
// only, the workspace bound at the same path, tokens by name only (`-e NAME`, the value comes from our
// environment), and the host command without --sandbox listening on all the container's interfaces. A network
// other than the default is passed as --network; with "host" nothing is published and the server inside listens
// on loopback, as a host without a container would.
std::vector<std::string> docker_run_args(const HostOptions& options, const std::string& image,
                                         const std::string& network = {});

// One `--mount` field in Docker's CSV form, quoted when it holds a comma or a double quote.
std::string docker_mount_field(const std::string& field);

// Where the quillion-server program is: QUILLION_SERVER_BIN, else the sidecar folders, else PATH.
Result<std::string> locate_quillion_server();

}  // namespace lanterna::orchestrator_program
