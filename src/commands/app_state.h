#pragma once
// The five long-lived states every command may receive. Pointers, so a test can wire only what it needs.

namespace lanterna {

class EngineManager;
class OrchestratorManager;
class QuillionServerManager;
class OpenCodeRouterManager;
class WorkspaceWatchState;

struct AppState {
    EngineManager* engine = nullptr;
    OrchestratorManager* orchestrator = nullptr;
    QuillionServerManager* quillion = nullptr;
    OpenCodeRouterManager* router = nullptr;
    WorkspaceWatchState* watch = nullptr;
};

}  // namespace lanterna
