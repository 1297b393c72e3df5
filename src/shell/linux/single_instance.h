#pragma once
// One running window per user: the first launch listens on a unix socket, later launches hand it their
// argument list and working directory and end.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace lanterna {

struct LaunchMessage {
    std::vector<std::string> argv;
    std::string cwd;
};

// "$XDG_RUNTIME_DIR/lanterna/instance.sock", else a private folder under /tmp.
std::string instance_socket_path();

// Sends the launch to a running instance; false when none answers (this process is the first).
bool hand_to_running_instance(const std::string& socket_path, const LaunchMessage& launch);

// Listens as the running instance; -1 when the socket cannot be made.
int listen_as_instance(const std::string& socket_path);

// Accepts one pending launch from the listening socket.
std::optional<LaunchMessage> accept_launch(int listen_fd);

Json launch_to_json(const LaunchMessage& launch);
std::optional<LaunchMessage> launch_from_json(const Json& json);

}  // namespace lanterna
