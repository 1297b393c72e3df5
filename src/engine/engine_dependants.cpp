/*
 * Connects the engine to the processes that depend on it. The helpers stop the orchestrator,
 * server and router managers when they exist. Others start the engine through the orchestrator and
 * build EngineInfo from its status and auth file. The rest fill server options from the engine's
 * connection and start the server and router with one shared health port. Start failures do not
 * stop the other starts. Each failure is passed to record_failure with the username and password
 * redacted.
 */
#include "engine/engine_dependants.h"

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "engine/engine_launch.h"
#include "engine/engine_manager.h"
#include "opencode_router/opencode_router_manager.h"
#include "orchestrator/orchestrator_client.h"
#include "orchestrator/orchestrator_daemon.h"
#include "orchestrator/orchestrator_manager.h"
#include "paths/paths.h"
#include "quillion_server/quillion_server_manager.h"

namespace lanterna {

// Each stop helper accepts null and then does nothing.
void stop_orchestrator(OrchestratorManager* orchestrator) {
    if (orchestrator) orchestrator->stop();
}

void stop_quillion(QuillionServerManager* quillion) {
    if (quillion) quillion->stop();
}

void stop_router(OpenCodeRouterManager* router) {
    if (router) router->stop();
}

Result<OrchestratedEngine> start_orchestrated_engine(OrchestratorManager& orchestrator,
                                                     const OrchestratorEngineStart& request) {
    TRY(auto started, orchestrator.start_for_engine(request));
    OrchestratedEngine out;
    out.port = started.opencode.port;
    // The orchestrator's pid is converted to the signed 64-bit field EngineInfo uses.
    out.pid = static_cast<std::int64_t>(started.opencode.pid);
    return out;
}

EngineInfo orchestrated_engine_info(OrchestratorManager& orchestrator, const std::optional<std::string>& project_dir,
                                    const std::optional<std::string>& username,
                                    const std::optional<std::string>& password) {
    auto captured = orchestrator.captured();
    auto status = orchestrator_status(captured.data_dir, captured.last_stderr);
    auto auth = read_orchestrator_auth_file(captured.data_dir);

    EngineInfo info;
    info.running = status.running;
    info.runtime = EngineRuntime::Orchestrator;
    const auto& engine = status.report.opencode;
    if (engine) info.base_url = fmt::format("http://127.0.0.1:{}", engine->port);
    info.project_dir = project_dir;
    // When the orchestrator reports an active workspace whose id is listed, that workspace's path
    // replaces the given project_dir.
    if (status.report.active_id)
        for (const auto& ws : status.workspaces)
            if (ws.id == *status.report.active_id) {
                info.project_dir = ws.path;
                break;
            }
    info.hostname = "127.0.0.1";
    if (engine) {
        info.port = engine->port;
        info.pid = static_cast<std::int64_t>(engine->pid);
    }
    // If the state holds either credential, both come from the state, even when one of them is
    // none. Only when both are absent are they read from the orchestrator auth file.
    bool state_has_credentials = username.has_value() || password.has_value();
    info.opencode_username = state_has_credentials ? username : (auth ? auth->opencode_username : std::nullopt);
    info.opencode_password = state_has_credentials ? password : (auth ? auth->opencode_password : std::nullopt);
    info.last_stdout = captured.last_stdout;
    info.last_stderr = captured.last_stderr;
    return info;
}

void fill_scheduler_settings(QuillionServerStartOptions& options, const std::optional<std::string>& engine_bin) {
    // Reset first so a command from an earlier fill does not remain when no sidecar directory has
    // the binary. The first directory that has it wins.
    options.scheduler_runner_command.reset();
    for (const auto& dir : sidecar_dirs()) {
        auto candidate = dir / "quillion-orchestrator";
        if (is_file(candidate)) {
            options.scheduler_runner_command = candidate.string();
            break;
        }
    }
    options.scheduler_data_dir = default_orchestrator_data_dir();
    // A blank engine path counts as none.
    options.scheduler_opencode_path = engine_bin && !is_blank(*engine_bin) ? engine_bin : std::optional<std::string>();
}

QuillionServerStartOptions quillion_restart_options(EngineManager* engine, OpenCodeRouterManager* router) {
    QuillionServerStartOptions options;
    std::optional<std::string> engine_bin;
    if (engine) {
        auto c = engine->connection();
        options.workspace_paths = c.workspace_paths;
        // With no workspace paths, the trimmed project directory becomes the single workspace,
        // unless it is blank.
        if (options.workspace_paths.empty() && c.project_dir && !is_blank(*c.project_dir))
            options.workspace_paths.push_back(trim(*c.project_dir));
        options.opencode_base_url = c.base_url;
        options.opencode_username = c.opencode_username;
        options.opencode_password = c.opencode_password;
        engine_bin = c.bin_path;
    }
    if (router) options.router_health_port = router->health_port();
    fill_scheduler_settings(options, engine_bin);
    return options;
}

void start_engine_dependants(const EngineDependants& deps, const DependantsRequest& request,
                             const std::function<void(const std::string&)>& record_failure) {
    std::vector<std::string> secrets{request.username, request.password};
    // Every failure line is passed through redact_secrets with both credentials before it reaches
    // the callback.
    auto record = [&](const std::string& line) { record_failure(redact_secrets(line, secrets)); };

    std::optional<std::uint16_t> health_port;
    // A failed port lookup is recorded but does not stop the starts. Both the server and the
    // router then receive no health port.
    if (auto port = free_port(); port.ok())
        health_port = *port;
    else
        record(fmt::format("OpenCodeRouter health port: {}", port.error()));

    // The server is started before the router, and a server failure is only recorded, so the
    // router is still started.
    if (deps.quillion) {
        QuillionServerStartOptions options;
        options.workspace_paths = request.workspace_paths;
        options.opencode_base_url = request.base_url;
        options.opencode_username = request.username;
        options.opencode_password = request.password;
        options.router_health_port = health_port;
        options.remote_access = request.remote_access;
        fill_scheduler_settings(options, request.bin_path);
        if (auto started = deps.quillion->start(options); !started.ok())
            record(fmt::format("Lanterna server: {}", started.error()));
    }

    if (deps.router) {
        OpenCodeRouterStart start;
        start.workspace_path = request.project_dir;
        start.opencode_url = request.base_url;
        start.username = request.username;
        start.password = request.password;
        // The router gets the same health port that was handed to the server.
        start.health_port = health_port;
        if (auto started = deps.router->start(start); !started.ok())
            record(fmt::format("OpenCodeRouter: {}", started.error()));
    }
}

}  // namespace lanterna
