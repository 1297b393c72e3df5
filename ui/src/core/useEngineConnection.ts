import { useQuery } from "@tanstack/react-query";
import { useStore } from "zustand";
import { isDesktop } from "../bridge/install";
import { basicAuth, engineDown, resolveEngineConnection, type EngineConnection } from "../engine/connection";
import { waitForHealth } from "../engine/health";
import { engineIdentity, engineReadiness, markEngineReady, readyById, readyEngine } from "../engine/readiness";
import { useInterface } from "./store/appStore";
import { desktopOnly, engineQuery, workspacesQuery } from "./queries";

export function useWorkspaces() {
  return useQuery(workspacesQuery());
}

// The last connection of each local workspace: while its engine restarts the engine's state has no address,
// and the screens keep showing what they had (calls fail until it is back) rather than going blank.
const lastLocal = new Map<string, EngineConnection>();

/** How long one health poll of a starting engine lasts before it is begun again. */
const HEALTH_POLL_MS = 15_000;

/**
 * The local engine's state with its address withheld until that engine has answered healthy; until then it
 * is asked here (once for every screen that follows it), so a start the page did not make itself is followed too.
 */
export function useReadyEngineInfo() {
  const engine = useQuery({ ...engineQuery(), enabled: isDesktop() });
  const info = engine.data;
  const id = engineIdentity(info);
  const ready = useStore(engineReadiness, (s) => readyById(s, id));
  const retired = useStore(engineReadiness, (s) => id !== null && s.retired[id] === true);
  useQuery({
    queryKey: ["desktop", "engine-health", id],
    enabled: id !== null && !ready && !retired && info?.running === true,
    staleTime: Infinity,
    gcTime: 0,
    retry: true,
    retryDelay: 1_000,
    queryFn: async () => {
      if (!info?.baseUrl) return false;
      const auth = info.opencodeUsername && info.opencodePassword ? basicAuth(info.opencodeUsername, info.opencodePassword) : null;
      await waitForHealth(info.baseUrl, auth, HEALTH_POLL_MS);
      markEngineReady(info);
      return true;
    },
  });
  return { ...engine, data: readyEngine(info, ready) ?? undefined };
}

export function useEngineConnection(): EngineConnection | null {
  const workspaces = useQuery(workspacesQuery());
  const engine = useReadyEngineInfo();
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
