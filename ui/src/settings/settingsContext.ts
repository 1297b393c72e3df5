import { queryOptions, type QueryClient } from "@tanstack/react-query";
import { createEngineClient } from "../engine/client";
import type { EngineConnection } from "../engine/connection";
import { QuillionServerClient } from "../server/client";
import type { ServerScope } from "../server/scope";
import { workspaceServerScope } from "../session/screen/serverScope";
import { desktopKeys } from "../core/cacheKeys";
import type { SettingsContext } from "./context";

/** How often a workspace without a server is asked again: the server usually starts a moment after the engine. */
export const SCOPE_RETRY_MS = 2_000;

/**
 * The server scope behind a connection; a server that cannot be reached leaves the sections without one until it
 * can. Settings opened just after a workspace was created found no server yet and stayed read-only: a missing scope
 * is asked for again, with the server's state read afresh.
 */
export const settingsScopeQuery = (connection: EngineConnection | null, qc: QueryClient) =>
  queryOptions({
    // Keyed by the workspace alone: the engine's address changes with every restart, the server behind it does not.
    queryKey: ["settings", "scope", connection?.workspace.id ?? null],
    enabled: connection !== null,
    staleTime: (query) => (query.state.data ? 60_000 : 0),
    refetchInterval: (query) => (query.state.data ? false : SCOPE_RETRY_MS),
    queryFn: async (): Promise<ServerScope | null> => {
      if (!connection) return null;
      const scope = await workspaceServerScope(connection, qc).catch(() => null);
      if (!scope) await qc.invalidateQueries({ queryKey: desktopKeys.serverInfo, refetchType: "none" });
      return scope;
    },
  });

export function buildSettingsContext(connection: EngineConnection, scope: ServerScope | null): SettingsContext {
  return {
    connection,
    engine: createEngineClient(connection),
    scope,
    server: scope ? new QuillionServerClient(scope) : null,
  };
}
