/*
 * Prepares and launches the orchestrator daemon and handles its files in the data directory. Spawn
 * options become a command line and an environment for the located sidecar, with the control token
 * passed only through the environment. The auth and token files are written atomically with
 * owner-only permissions. The readers turn any read or parse failure into an empty result rather
 * than an error.
 */
#include "orchestrator/orchestrator_daemon.h"

#include <fmt/format.h>

#include <charconv>

#include "core/clock.h"
#include "core/env.h"
#include "core/files.h"
#include "core/text.h"
#include "paths/paths.h"
#include "supervision/sidecar_program.h"

namespace lanterna {

std::string default_orchestrator_data_dir() {
    if (auto v = env_var("QUILLION_DATA_DIR"); v && !is_blank(*v)) return *v;
    if (auto home = home_dir()) return (*home / ".quillion" / "quillion-orchestrator").string();
    return (fs::path(".quillion") / "quillion-orchestrator").string();
}

std::uint64_t orchestrator_start_timeout_ms(const std::optional<std::string>& value) {
    if (!value) return kDefaultOrchestratorStartTimeoutMs;
    std::string text = trim(*value);
    // Accepts an optional leading "+", then digits only: "+2500" gives 2500, while "-5", "12s", "
    // " and "abc" give the default.
    if (starts_with(text, "+")) text.erase(0, 1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultOrchestratorStartTimeoutMs;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars also fails on overflow or trailing text, and either case falls back to the
    // default.
    if (ec != std::errc() || end != text.data() + text.size()) return kDefaultOrchestratorStartTimeoutMs;
    // Values under one second are rejected, e.g. "999" gives 180000.
    return n >= 1000 ? n : kDefaultOrchestratorStartTimeoutMs;
}

std::vector<std::string> orchestrator_daemon_args(const OrchestratorSpawnOptions& o) {
    std::vector<std::string> args = {"daemon",
                                     "run",
                                     "--data-dir",
                                     o.data_dir,
                                     "--daemon-host",
                                     o.daemon_host,
                                     "--daemon-port",
                                     std::to_string(o.daemon_port),
                                     "--opencode-bin",
                                     o.opencode_bin,
                                     "--opencode-host",
                                     o.opencode_host,
                                     "--opencode-workdir",
                                     o.opencode_workdir,
                                     "--allow-external"};
    // The port and CORS flags are appended only when set; a blank origin adds nothing.
    if (o.opencode_port) {
        args.emplace_back("--opencode-port");
        args.push_back(std::to_string(*o.opencode_port));
    }
    if (o.cors_origin && !is_blank(*o.cors_origin)) {
        args.emplace_back("--cors");
        args.push_back(*o.cors_origin);
    }
    return args;
}

std::vector<EnvChange> orchestrator_daemon_env(const OrchestratorSpawnOptions& o) {
    std::vector<EnvChange> env;
    // PATH is changed only when enriched_path yields a value.
    if (auto path = enriched_path(sidecar_dirs())) env.push_back({"PATH", *path});
    if (o.opencode_username && !is_blank(*o.opencode_username))
        env.push_back({"QUILLION_OPENCODE_USERNAME", *o.opencode_username});
    if (o.opencode_password && !is_blank(*o.opencode_password))
        env.push_back({"QUILLION_OPENCODE_PASSWORD", *o.opencode_password});
    for (auto& [name, value] : child_env_adjustments()) env.push_back({name, value});
    // These fixed flags follow the shared child adjustments; the token, when not empty, goes into
    // the environment, never the arguments.
    env.push_back({"OPENCODE_ENABLE_QUESTION_TOOL", "1"});
    env.push_back({"QUILLION_INTERNAL_ALLOW_OPENCODE_CREDENTIALS", "1"});
    if (o.dev_mode) env.push_back({"QUILLION_DEV_MODE", "1"});
    if (o.enable_exa) env.push_back({"OPENCODE_ENABLE_EXA", "1"});
    if (!o.control_token.empty()) env.push_back({kOrchestratorTokenEnv, o.control_token});
    return env;
}

Result<SpawnedProcess> spawn_orchestrator_daemon(const OrchestratorSpawnOptions& options) {
    SpawnOptions spawn;
    spawn.program = locate_sidecar("quillion-orchestrator", "quillion").program;
    spawn.args = orchestrator_daemon_args(options);
    spawn.env = orchestrator_daemon_env(options);
    auto spawned = spawn_process(spawn);
    // Spawn failures are reworded with a fixed prefix.
    if (!spawned.ok()) return make_error("Failed to start orchestrator: " + spawned.error());
    return std::move(spawned).value();
}

Result<fs::path> write_orchestrator_auth_file(const std::string& data_dir, const std::optional<std::string>& username,
                                              const std::optional<std::string>& password,
                                              const std::string& project_dir) {
    fs::path dir(data_dir);
    if (auto st = create_dirs(dir); !st.ok())
        return make_error(fmt::format("Failed to create {}: {}", dir.string(), st.error()));
    // The record also stores the current time in milliseconds.
    OrchestratorAuthFile auth{username, password, project_dir, now_ms()};
    fs::path path = dir / kOrchestratorAuthFileName;
    // Holds the engine password: owner-only, and never half-written.
    if (auto st = write_file_atomic(path, to_pretty_json(to_json(auth)), fs::perms(0600)); !st.ok())
        return make_error(fmt::format("Failed to write {}: {}", path.string(), st.error()));
    return path;
}

std::optional<OrchestratorAuthFile> read_orchestrator_auth_file(const std::string& data_dir) {
    auto text = read_file(fs::path(data_dir) / kOrchestratorAuthFileName);
    if (!text.ok()) return std::nullopt;
    auto json = parse_json(*text);
    if (!json.ok()) return std::nullopt;
    auto auth = parse_orchestrator_auth_file(*json);
    if (!auth.ok()) return std::nullopt;
    return std::move(auth).value();
}

Status write_orchestrator_token_file(const std::string& data_dir, const std::string& token) {
    fs::path dir(data_dir);
    if (auto st = create_dirs(dir); !st.ok())
        return make_error(fmt::format("Failed to create {}: {}", dir.string(), st.error()));
    fs::path path = dir / kOrchestratorTokenFileName;
    // The token is stored with a trailing newline, which the reader trims off.
    if (auto st = write_file_atomic(path, token + "\n", fs::perms(0600)); !st.ok())
        return make_error(fmt::format("Failed to write {}: {}", path.string(), st.error()));
    return ok_status();
}

std::optional<std::string> read_orchestrator_token_file(const std::string& data_dir) {
    auto text = read_file(fs::path(data_dir) / kOrchestratorTokenFileName);
    // A blank file counts as no token, so recorded_orchestrator_endpoint then sends no
    // Authorization header.
    if (!text.ok() || is_blank(*text)) return std::nullopt;
    return trim(*text);
}

std::optional<OrchestratorStateFile> read_orchestrator_state_file(const std::string& data_dir) {
    auto text = read_file(fs::path(data_dir) / kOrchestratorStateFileName);
    // A missing, unreadable, non-JSON or ill-shaped state file all come back as none, not as an
    // error.
    if (!text.ok()) return std::nullopt;
    auto json = parse_json(*text);
    if (!json.ok()) return std::nullopt;
    auto state = parse_orchestrator_state_file(*json);
    if (!state.ok()) return std::nullopt;
    return std::move(state).value();
}

}  // namespace lanterna
