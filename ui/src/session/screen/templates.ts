import type { QueryClient } from "@tanstack/react-query";
import type { EngineConnection } from "../../engine/connection";
import { BLUEPRINT_TEXT, parseBlueprint, prepareMessage, type Blueprint } from "./blueprint";
import { serverClient, workspaceServerScope } from "./serverScope";

export async function loadBlueprint(connection: EngineConnection, qc: QueryClient): Promise<Blueprint | null> {
  const scope = await workspaceServerScope(connection, qc);
  if (!scope) return null;
  return parseBlueprint(await serverClient(scope).getConfig(scope.workspaceId));
}

export interface PrepareResult {
  message: string;
  openSessionId: string | null;
}

/** Materialises the workspace's template sessions on its server; fails in the system's words without one. */
export async function prepareTemplates(connection: EngineConnection, qc: QueryClient): Promise<PrepareResult> {
  const scope = await workspaceServerScope(connection, qc);
  if (!scope) throw new Error(BLUEPRINT_TEXT.noScope);
  const answer = await serverClient(scope).materializeBlueprintSessions(scope.workspaceId);
  return { message: prepareMessage(answer), openSessionId: answer.openSessionId ?? null };
}

// Preparing on first load runs once per workspace and server address in this window.
const firstLoads = new Set<string>();

export function claimFirstLoad(connection: EngineConnection): boolean {
  const key = `${connection.workspace.id}\u0000${connection.baseUrl}`;
  if (firstLoads.has(key)) return false;
  firstLoads.add(key);
  return true;
}
