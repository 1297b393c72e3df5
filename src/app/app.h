#pragma once
// The process's long-lived state: the six managed states, created in their fixed order, and the command table.
#include "account/account_service.h"
#include "commands/registry.h"
#include "engine/engine_manager.h"
#include "opencode_router/opencode_router_manager.h"
#include "orchestrator/orchestrator_manager.h"
#include "quillion_server/quillion_server_manager.h"
#include "workspace/watch.h"

namespace lanterna {

struct App {
    EngineManager engine;
    OrchestratorManager orchestrator;
    QuillionServerManager quillion;
    OpenCodeRouterManager router;
    WorkspaceWatchState watch;
    // Only the window and `lanterna serve` start it (see main); `invoke` never does.
    AccountServiceManager accounts;
    Registry registry;

    App();
    // Every managed state, by type.
    AppState state() {
        AppState s;
        s.set(&engine);
        s.set(&orchestrator);
        s.set(&quillion);
        s.set(&router);
        s.set(&watch);
        s.set(&accounts);
        return s;
    }
};

// Quit and final exit: stop engine, orchestrator, quillion server, router and the local account service, in that
// order. Safe to run twice.
void run_exit_sequence(AppState& state);

int run_invoke(App& app, int argc, char** argv);

}  // namespace lanterna
