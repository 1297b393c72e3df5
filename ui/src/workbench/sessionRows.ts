import { LIVE_RUN_STATUSES } from "../core/store/runStatus";
export interface SessionLike {
  id: string;
  parentID?: string | null;
}

export const SESSIONS_SHOWN = 5;

export type RowMark = "spinner" | "error" | "child-running" | null;

/** The root of a session within the list, following parents that are in it. */
export function rootOf<T extends SessionLike>(sessions: readonly T[], id: string): T | null {
  const byId = new Map(sessions.map((s) => [s.id, s]));
  let current = byId.get(id) ?? null;
  const seen = new Set<string>();
  while (current?.parentID && byId.has(current.parentID) && !seen.has(current.id)) {
    seen.add(current.id);
    current = byId.get(current.parentID) ?? null;
  }
  return current;
}

/**
 * The rows under a workspace: sessions whose parent is not listed, the first five unless all
 * are shown, plus the open session's root when it lies further down.
 */
export function visibleSessions<T extends SessionLike>(
  sessions: readonly T[],
  options: { showAll: boolean; openSessionId: string | null },
): { rows: T[]; hidden: number } {
  const ids = new Set(sessions.map((s) => s.id));
  const roots = sessions.filter((s) => !s.parentID || !ids.has(s.parentID));
  if (options.showAll || roots.length <= SESSIONS_SHOWN) return { rows: roots, hidden: 0 };
  const rows = roots.slice(0, SESSIONS_SHOWN);
  const openRoot = options.openSessionId ? rootOf(sessions, options.openSessionId) : null;
  if (openRoot && !rows.includes(openRoot) && roots.includes(openRoot)) rows.push(openRoot);
  return { rows, hidden: roots.length - rows.length };
}

/** What a row shows beside its title, from the run statuses the store keeps. */
export function rowMark(session: SessionLike, sessions: readonly SessionLike[], statusById: Record<string, string>): RowMark {
  const status = statusById[session.id];
  if (status && LIVE_RUN_STATUSES.has(status)) return "spinner";
  if (status === "error") return "error";
  const childRuns = sessions.some((s) => s.parentID === session.id && LIVE_RUN_STATUSES.has(statusById[s.id] ?? ""));
  return childRuns ? "child-running" : null;
}
