#pragma once
// One running window per user: the first launch listens on a unix socket, later launches hand it their
// argument list and working directory and end.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace lanterna {

struct LaunchMessage {
    std::vector<std::string> argv;
    std::string cwd;
};

// "$XDG_RUNTIME_DIR/lanterna/instance.sock", else a private folder under /tmp; empty when that folder is
// not ours alone (then this launch runs without single-instance hand-over).
std::string instance_socket_path();

// Creates `dir` with mode 0700, or accepts an existing one only if it is a real folder of ours with mode 0700.
Result<std::string> private_socket_dir(const std::string& dir);

// Sends the launch to a running instance; false when none answers (this process is the first).
bool hand_to_running_instance(const std::string& socket_path, const LaunchMessage& launch);

// Listens as the running instance; -1 when the socket cannot be made.
int listen_as_instance(const std::string& socket_path);

// Accepts one pending launch from the listening socket.
std::optional<LaunchMessage> accept_launch(int listen_fd);

Json launch_to_json(const LaunchMessage& launch);
std::optional<LaunchMessage> launch_from_json(const Json& json);

}  // namespace lanterna
