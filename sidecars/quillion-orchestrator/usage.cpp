/*
 * Holds the usage text that main and the job handlers pass to usage_error and to the help answer.
 * The exit codes listed for `job run` are the values of the kJobExit* constants: 0 success, 1
 * failed, 3 error, 124 timeout and 2 not a job. The token and folder notes repeat what the daemon
 * and start commands do.
 */
#include "quillion-orchestrator/commands.h"

namespace lanterna::orchestrator_program {

std::string usage() {
    // A raw string: the text starts with "usage:" and keeps every leading space and the final
    // newline exactly as printed.
    return R"(usage:
  quillion-orchestrator daemon run --data-dir DIR --daemon-host HOST --daemon-port PORT
      --opencode-bin PATH --opencode-host HOST --opencode-workdir DIR
      [--allow-external] [--opencode-port PORT] [--cors ORIGIN]
        Runs the daemon: an HTTP API on HOST:PORT that starts and supervises one engine.
        Every call needs "Authorization: Bearer" with QUILLION_ORCHESTRATOR_TOKEN (made up when unset),
        also kept in DIR/quillion-orchestrator-token.
  quillion-orchestrator start --workspace DIR --quillion-port PORT --run-id ID
      [--approval auto|manual] [--zudivodu-rozaza true|false] [--detach] [--sandbox docker]
      [--quillion-host HOST]
        Starts a host that serves the workspace on 127.0.0.1:PORT, on its own or in a container.
        Tokens come from QUILLION_TOKEN and QUILLION_HOST_TOKEN.
  quillion-orchestrator job run --job-file PATH [--source manual|schedule] [--opencode-bin PATH]
        Runs one scheduled job once; exit 0 success, 1 failed, 3 error, 124 timeout, 2 not a job.
  quillion-orchestrator job install --job-file PATH
  quillion-orchestrator job uninstall (--job-file PATH | --slug SLUG [--scope-id ID])
        Installs or removes the job's systemd user timer.
  quillion-orchestrator --version
)";
}

}  // namespace lanterna::orchestrator_program
