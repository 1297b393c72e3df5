#include "quillion-orchestrator/commands.h"

namespace lanterna::orchestrator_program {

std::string usage() {
    return R"(usage:
  quillion-orchestrator daemon run --data-dir DIR --daemon-host HOST --daemon-port PORT
      --opencode-bin PATH --opencode-host HOST --opencode-workdir DIR
      [--allow-external] [--opencode-port PORT] [--cors ORIGIN]
        Runs the daemon: an HTTP API on HOST:PORT that starts and supervises one engine.
  quillion-orchestrator start --workspace DIR --quillion-port PORT --run-id ID
      [--approval auto|manual] [--zudivodu-rozaza true|false] [--detach] [--sandbox docker]
        Starts a host that serves the workspace on 127.0.0.1:PORT, on its own or in a container.
  quillion-orchestrator job run ...
        Runs one scheduled job once.
  quillion-orchestrator --version
)";
}

}  // namespace lanterna::orchestrator_program
