import { useQuery } from "@tanstack/react-query";
import { isDesktop } from "../bridge/install";
import { engineDown, resolveEngineConnection, type EngineConnection } from "../engine/connection";
import { useInterface } from "./store/appStore";
import { desktopOnly, engineQuery, workspacesQuery } from "./queries";

export function useWorkspaces() {
  return useQuery(workspacesQuery());
}

// The last connection of each local workspace: while its engine restarts the engine's state has no address,
// and the screens keep showing what they had (calls fail until it is back) rather than going blank.
const lastLocal = new Map<string, EngineConnection>();

export function useEngineConnection(): EngineConnection | null {
  const workspaces = useQuery(workspacesQuery());
  const engine = useQuery({ ...engineQuery(), enabled: isDesktop() });
  const selected = useInterface((s) => s.selectedWorkspaceId);
  const resolved = resolveEngineConnection(workspaces.data, engine.data, selected);
  if (resolved) {
    if (resolved.workspace.workspaceType !== "remote") lastLocal.set(resolved.workspace.id, resolved);
    return resolved;
  }
  const target = selected ?? workspaces.data?.selectedId ?? workspaces.data?.activeId ?? null;
  if (!target || !engineDown(engine.data)) return null;
  const kept = lastLocal.get(target);
  const workspace = workspaces.data?.workspaces.find((w) => w.id === target);
  return kept && workspace && workspace.path === kept.workspace.path ? kept : null;
}

/** The connection is to a local engine that crashed and is being restarted. */
export function useLocalEngineDown(connection: EngineConnection | null): boolean {
  const engine = useQuery({ ...engineQuery(), enabled: desktopOnly() });
  return connection !== null && connection.workspace.workspaceType !== "remote" && engineDown(engine.data);
}

export function workspaceLabel(w: { displayName?: string | null; name: string }): string {
  return w.displayName?.trim() || w.name;
}
