import type { QueryClient } from "@tanstack/react-query";
import type { EngineConnection } from "../../engine/connection";
import { QuillionServerClient } from "../../server/client";
import { resolveServerScope, type ServerScope } from "../../server/scope";
import { desktopOnly, serverInfoQuery } from "../../core/queries";

/** The server and workspace id behind the connection's workspace, or null when it has none. */
export async function workspaceServerScope(connection: EngineConnection, qc: QueryClient): Promise<ServerScope | null> {
  const server = desktopOnly() ? await qc.fetchQuery(serverInfoQuery()).catch(() => null) : null;
  return resolveServerScope({ workspace: connection.workspace, connection, server });
}

export function serverClient(scope: ServerScope): QuillionServerClient {
  return new QuillionServerClient(scope);
}

/** Remote and sandbox workspaces run where local paths mean nothing. */
export function runsElsewhere(connection: EngineConnection | null): boolean {
  const w = connection?.workspace;
  return !!w && (w.workspaceType === "remote" || !!w.sandboxBackend?.trim() || !!w.sandboxRunId?.trim());
}
