import { engineDown } from "../engine/connection";
import type { EngineInfo, WorkspaceInfo, WorkspaceList } from "../native/types";
import { isRemote, isUsable, type ConnectionState } from "./labels";

const filled = (v: string | null | undefined): v is string => typeof v === "string" && v.trim().length > 0;

/** The workspace to select when the store has none: the list's selected, else its active, else the first. */
export function initialSelection(storeSelected: string | null, list: WorkspaceList | null | undefined): string | null {
  if (storeSelected) return storeSelected;
  const workspaces = list?.workspaces ?? [];
  for (const id of [list?.selectedId, list?.activeId]) {
    if (filled(id) && workspaces.some((w) => w.id === id)) return id;
  }
  return workspaces[0]?.id ?? null;
}

/** The selected workspace when it can run, else the first one that can. */
export function activationTarget(list: WorkspaceList | null | undefined, selectedId: string | null): WorkspaceInfo | null {
  const workspaces = list?.workspaces ?? [];
  const selected = workspaces.find((w) => w.id === selectedId);
  if (selected && isUsable(selected)) return selected;
  return workspaces.find(isUsable) ?? null;
}

const samePath = (a: string | null | undefined, b: string | null | undefined) =>
  filled(a) && filled(b) && a.trim().replace(/[\\/]+$/, "") === b.trim().replace(/[\\/]+$/, "");

/** True when a running engine with an address already serves this local workspace. */
export function servedByEngine(w: WorkspaceInfo, engine: EngineInfo | null | undefined): boolean {
  return !isRemote(w) && !!engine?.running && filled(engine.baseUrl) && samePath(engine.projectDir, w.path);
}

export interface AutoActivation {
  target: WorkspaceInfo | null;
  lastTargetId: string | null;
  connection: ConnectionState | undefined;
  engine: EngineInfo | null | undefined;
  busy: boolean;
  desktop: boolean;
}

/** Whether start-up or a list change should activate the target by itself. */
export function shouldAutoActivate(a: AutoActivation): boolean {
  if (!a.desktop || a.busy || !a.target) return false;
  if (a.target.id === a.lastTargetId) return false;
  if (a.connection?.status === "connecting" || a.connection?.status === "connected") return false;
  return !servedByEngine(a.target, a.engine);
}

/**
 * Local workspaces share one engine: only the one the native side watches has a state, and it
 * counts as connected while the engine runs with an address unless a check is pending or failed.
 */
export function effectiveConnection(
  w: WorkspaceInfo,
  list: WorkspaceList | null | undefined,
  engine: EngineInfo | null | undefined,
  stored: ConnectionState | undefined,
): ConnectionState | undefined {
  if (isRemote(w)) return stored;
  const watched = list?.watchedId ?? list?.activeId;
  if (w.id !== watched) return undefined;
  if (stored?.status === "connecting" || stored?.status === "error") return stored;
  if (engine?.running && filled(engine.baseUrl)) {
    return { status: "connected", message: null, checkedAt: stored?.checkedAt ?? null };
  }
  // Running but not yet answering (its address is withheld until then): it is still coming up.
  if (engine?.running && filled(engine.projectDir)) return { status: "connecting", message: null, checkedAt: stored?.checkedAt ?? null };
  // Crashed with its project kept: the supervisor restarts it, so the workspace waits rather than idles.
  if (engineDown(engine)) return { status: "connecting", message: null, checkedAt: stored?.checkedAt ?? null };
  return undefined;
}

/** Drops the states of workspaces that left the list; the same object when nothing changed. */
export function pruneConnections(states: Record<string, ConnectionState>, workspaces: WorkspaceInfo[]): Record<string, ConnectionState> {
  const ids = new Set(workspaces.map((w) => w.id));
  const kept = Object.entries(states).filter(([id]) => ids.has(id));
  return kept.length === Object.keys(states).length ? states : Object.fromEntries(kept);
}
