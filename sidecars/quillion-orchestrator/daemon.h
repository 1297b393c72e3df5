#pragma once
// `quillion-orchestrator daemon run`: its command line, and the clean-up of what a killed daemon left behind.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "net/http_server.h"
#include "quillion-orchestrator/daemon_state.h"

namespace lanterna::orchestrator_program {

struct DaemonConfig {
    std::filesystem::path data_dir;
    std::string daemon_host;
    std::uint16_t daemon_port = 0;  // 0: any free port
    std::string opencode_bin;
    std::string opencode_host;
    std::string opencode_workdir;
    std::optional<std::uint16_t> opencode_port;  // none: a free loopback port
    bool allow_external = false;
    std::optional<std::string> cors;
    // The API secret every call must carry (from the environment, else made up at start).
    std::string token;
};

// Whether a request may use the API: its Origin (none, or the configured `--cors` one) and its bearer secret.
// The refusal otherwise: 403 `origin_forbidden` or 401 `unauthorized`. Preflights of the `--cors` origin need no
// secret (a browser cannot send one with them).
std::optional<net::Response> check_daemon_call(const DaemonConfig& config, const net::Request& request);

// The error is the usage error's words ("missing --data-dir", "--cors needs a value", ...).
Result<DaemonConfig> parse_daemon_flags(const std::vector<std::string>& args);

// Ends what the previous run recorded and left running: a daemon still serving this data directory (asked to shut
// down first) and its engine. Only processes that are provably the recorded ones are touched. Answers one line per
// process it ended, for the log.
std::vector<std::string> end_previous_run(const RecordedProcesses& previous, int own_pid);

}  // namespace lanterna::orchestrator_program
