import { queryOptions, type QueryClient } from "@tanstack/react-query";
import { createEngineClient } from "../engine/client";
import type { EngineConnection } from "../engine/connection";
import { QuillionServerClient } from "../server/client";
import type { ServerScope } from "../server/scope";
import { workspaceServerScope } from "../session/screen/serverScope";
import type { SettingsContext } from "./context";

/** The server scope behind a connection; a server that cannot be reached leaves the sections without one. */
export const settingsScopeQuery = (connection: EngineConnection | null, qc: QueryClient) =>
  queryOptions({
    // Keyed by the workspace alone: the engine's address changes with every restart, the server behind it does not.
    queryKey: ["settings", "scope", connection?.workspace.id ?? null],
    enabled: connection !== null,
    staleTime: 60_000,
    queryFn: async (): Promise<ServerScope | null> => (connection ? workspaceServerScope(connection, qc).catch(() => null) : null),
  });

export function buildSettingsContext(connection: EngineConnection, scope: ServerScope | null): SettingsContext {
  return {
    connection,
    engine: createEngineClient(connection),
    scope,
    server: scope ? new QuillionServerClient(scope) : null,
  };
}
