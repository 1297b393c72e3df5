/*
 * Registers the engine_* commands. Each handler reads its arguments from c.args, finds the
 * EngineManager in the app state, calls it, and turns the result into JSON. The orchestrator,
 * server and router managers are gathered from the same state and passed along as dependants, so
 * the engine manager can start or stop them together with the engine. Engine_install is registered
 * as asynchronous and reports progress through events.
 */
#include "commands/families.h"
#include "core/events.h"
#include "core/text.h"
#include "engine/engine_doctor.h"
#include "engine/engine_install.h"
#include "engine/engine_manager.h"
#include "opencode_router/opencode_router_manager.h"
#include "orchestrator/orchestrator_manager.h"
#include "quillion_server/quillion_server_manager.h"

namespace lanterna {

namespace {

EngineDependants dependants_of(const AppState& s) {
    // Any of the three managers can be null when it is not in the state. The dependants code
    // treats null as nothing to start or stop.
    return EngineDependants{s.get<OrchestratorManager>(), s.get<QuillionServerManager>(),
                            s.get<OpenCodeRouterManager>()};
}

Result<EngineManager*> engine_of(const AppState& s) {
    auto* engine = s.get<EngineManager>();
    // Turns a missing manager into a command error rather than dereferencing null.
    if (!engine) return make_error("engine manager unavailable");
    return engine;
}

}  // namespace

void register_engine_commands(Registry& r) {
    r.add("engine_start", [](const CommandContext& c) -> Result<Json> {
        TRY(auto engine, engine_of(c.state));
        TRY(auto project_dir, c.args.string("projectDir"));
        TRY(auto prefer_sidecar, c.args.opt_bool("preferSidecar"));
        TRY(auto bin_path, c.args.opt_string("opencodeBinPath"));
        TRY(auto exa, c.args.opt_bool("opencodeEnableExa"));
        TRY(auto remote, c.args.opt_bool("quillionRemoteAccess"));
        TRY(auto runtime, c.args.opt_enum("runtime", {"direct", "quillion-orchestrator"}));
        TRY(auto workspace_paths, c.args.opt_strings("workspacePaths"));
        EngineStartRequest request;
        request.project_dir = project_dir;
        // Absent or null optional flags all default to false.
        request.prefer_sidecar = prefer_sidecar.value_or(false);
        request.opencode_bin_path = bin_path;
        request.opencode_enable_exa = exa.value_or(false);
        request.quillion_remote_access = remote.value_or(false);
        // Only "direct" selects the direct runtime. An absent runtime, as well as
        // "quillion-orchestrator", selects the orchestrator.
        request.runtime = runtime && *runtime == "direct" ? EngineRuntime::Direct : EngineRuntime::Orchestrator;
        request.workspace_paths = workspace_paths;
        TRY(auto info, engine->start(request, dependants_of(c.state)));
        return to_json(info);
    });
    r.add("engine_stop", [](const CommandContext& c) -> Result<Json> {
        TRY(auto engine, engine_of(c.state));
        return to_json(engine->stop_all(dependants_of(c.state)));
    });
    r.add("engine_info", [](const CommandContext& c) -> Result<Json> {
        TRY(auto engine, engine_of(c.state));
        // Info needs only the orchestrator manager, which may be null.
        return to_json(engine->info(c.state.get<OrchestratorManager>()));
    });
    r.add("engine_restart", [](const CommandContext& c) -> Result<Json> {
        TRY(auto engine, engine_of(c.state));
        TRY(auto exa, c.args.opt_bool("opencodeEnableExa"));
        TRY(auto remote, c.args.opt_bool("quillionRemoteAccess"));
        TRY(auto info, engine->restart(exa.value_or(false), remote.value_or(false), dependants_of(c.state)));
        return to_json(info);
    });
    r.add("engine_doctor", [](const CommandContext& c) -> Result<Json> {
        TRY(auto prefer_sidecar, c.args.opt_bool("preferSidecar"));
        TRY(auto bin_path, c.args.opt_string("opencodeBinPath"));
        // Does not need the engine manager, so it works even when that manager is unavailable.
        return engine_doctor(prefer_sidecar.value_or(false), bin_path);
    });
    // A download of a minute or more: it runs off the main thread, so the window stays live and the page sees
    // npm's output as it comes.
    r.add(
        "engine_install",
        [](const CommandContext&) -> Result<Json> {
            return engine_install([](const std::string& kind, const std::string& text) {
                // Install output is repaired to valid UTF-8 before it goes into the JSON event
                // payload.
                emit_event(kEngineInstallProgressEvent, Json{{"kind", kind}, {"text", to_valid_utf8(text)}});
            });
        },
        Dispatch::Async);
}

}  // namespace lanterna
