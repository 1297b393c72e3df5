import type { QueryClient } from "@tanstack/react-query";
import type { WorkspaceList } from "../native/types";
import { desktopKeys, workspaceOfSessionsKey } from "./cacheKeys";
import { KEYS } from "./prefs";
import { readJson, type KeyValue } from "./storage";

/**
 * What the sidebar rows and the session header read of a session: enough to list a workspace's sessions
 * from the last run while its engine is still starting.
 */
export interface SnapshotSession {
  id: string;
  title: string;
  parentID?: string;
  time: { created: number; updated: number };
}

export const SNAPSHOT_ROWS = 200;
/** Writes of one workspace's list are at least this far apart; the last change always lands. */
export const SNAPSHOT_WRITE_INTERVAL_MS = 1_000;

interface SessionSource {
  id: string;
  title?: string | null;
  parentID?: string | null;
  time?: { created?: number; updated?: number } | null;
}

const keyOf = (workspaceId: string) => `${KEYS.workspaceSessions}:${workspaceId}`;
const isTime = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** The rows kept for a list: trimmed to what is shown, newest first, at most SNAPSHOT_ROWS. */
export function snapshotRows(sessions: readonly SessionSource[]): SnapshotSession[] {
  const rows = sessions
    .filter((s) => typeof s?.id === "string" && s.id !== "")
    .map((s): SnapshotSession => {
      const created = isTime(s.time?.created) ? s.time.created : 0;
      const updated = isTime(s.time?.updated) ? s.time.updated : created;
      const row: SnapshotSession = { id: s.id, title: typeof s.title === "string" ? s.title : "", time: { created, updated } };
      if (typeof s.parentID === "string" && s.parentID) row.parentID = s.parentID;
      return row;
    });
  // A stable sort keeps the engine's order among equal times.
  rows.sort((a, b) => b.time.updated - a.time.updated);
  return rows.slice(0, SNAPSHOT_ROWS);
}

function validRow(v: unknown): v is SnapshotSession {
  if (!v || typeof v !== "object") return false;
  const r = v as Record<string, unknown>;
  const time = r.time as Record<string, unknown> | null | undefined;
  return (
    typeof r.id === "string" &&
    r.id !== "" &&
    typeof r.title === "string" &&
    (r.parentID === undefined || typeof r.parentID === "string") &&
    !!time &&
    typeof time === "object" &&
    isTime(time.created) &&
    isTime(time.updated)
  );
}

/** The kept list of a workspace, or null when there is none or it is not in the expected shape. */
export function readSessionSnapshot(kv: KeyValue, workspaceId: string): SnapshotSession[] | null {
  if (!workspaceId) return null;
  const raw = readJson(kv, keyOf(workspaceId));
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return null;
  const sessions = (raw as { sessions?: unknown }).sessions;
  if (!Array.isArray(sessions) || sessions.length === 0 || !sessions.every(validRow)) return null;
  return sessions.slice(0, SNAPSHOT_ROWS).map((s) => {
    const row: SnapshotSession = { id: s.id, title: s.title, time: { created: s.time.created, updated: s.time.updated } };
    if (s.parentID) row.parentID = s.parentID;
    return row;
  });
}

function readIndex(kv: KeyValue): string[] {
  const raw = readJson(kv, KEYS.workspaceSessions);
  return Array.isArray(raw) ? raw.filter((id): id is string => typeof id === "string" && id !== "") : [];
}

function writeIndex(kv: KeyValue, ids: string[]) {
  if (ids.length === 0) kv.remove(KEYS.workspaceSessions);
  else kv.set(KEYS.workspaceSessions, JSON.stringify(ids));
}

/** The text stored for a list, or null when nothing should be kept (an empty list). */
export function snapshotText(sessions: readonly SessionSource[]): string | null {
  const rows = snapshotRows(sessions);
  return rows.length === 0 ? null : JSON.stringify({ sessions: rows });
}

/** Stores a list already turned into text by snapshotText (null removes it). */
export function storeSnapshotText(kv: KeyValue, workspaceId: string, text: string | null) {
  if (!workspaceId) return;
  if (text === null) {
    forgetSessionSnapshot(kv, workspaceId);
    return;
  }
  kv.set(keyOf(workspaceId), text);
  const index = readIndex(kv);
  if (!index.includes(workspaceId)) writeIndex(kv, [...index, workspaceId]);
}

export function writeSessionSnapshot(kv: KeyValue, workspaceId: string, sessions: readonly SessionSource[]) {
  storeSnapshotText(kv, workspaceId, snapshotText(sessions));
}

export function forgetSessionSnapshot(kv: KeyValue, workspaceId: string) {
  kv.remove(keyOf(workspaceId));
  const index = readIndex(kv);
  if (index.includes(workspaceId))
    writeIndex(
      kv,
      index.filter((id) => id !== workspaceId),
    );
}

/** Removes every kept list, e.g. when the account signs out. */
export function clearSessionSnapshots(kv: KeyValue) {
  for (const id of readIndex(kv)) kv.remove(keyOf(id));
  kv.remove(KEYS.workspaceSessions);
}

/**
 * Keeps each workspace's snapshot in step with its sessions list in the data cache. A change is written at
 * most once per interval per workspace, only when the stored text would differ, and only while the
 * workspace is still in the workspace list (a forgotten one must not come back). Returns the stop function;
 * stopping drops pending writes, so a cache cleared on sign-out is not written back afterwards.
 */
export function watchSessionSnapshots(
  queryClient: QueryClient,
  kv: KeyValue,
  options: { intervalMs?: number; target?: Pick<EventTarget, "addEventListener" | "removeEventListener"> } = {},
): () => void {
  const interval = options.intervalMs ?? SNAPSHOT_WRITE_INTERVAL_MS;
  const cache = queryClient.getQueryCache();
  const lastWriteAt = new Map<string, number>();
  const pending = new Map<string, { queryHash: string; timer: ReturnType<typeof setTimeout> }>();

  const listed = (workspaceId: string) =>
    queryClient.getQueryData<WorkspaceList>(desktopKeys.workspaces)?.workspaces.some((w) => w.id === workspaceId) ?? false;

  const flush = (workspaceId: string) => {
    const entry = pending.get(workspaceId);
    if (!entry) return;
    clearTimeout(entry.timer);
    pending.delete(workspaceId);
    const data = cache.get(entry.queryHash)?.state.data;
    if (!Array.isArray(data) || !listed(workspaceId)) return;
    const text = snapshotText(data as SessionSource[]);
    lastWriteAt.set(workspaceId, Date.now());
    // Compared with what is stored (not what this page wrote): another window or a forget may have changed it.
    if (kv.get(keyOf(workspaceId)) === text) return;
    storeSnapshotText(kv, workspaceId, text);
  };

  const unsubscribe = cache.subscribe((event) => {
    if (event.type !== "updated" || event.action.type !== "success") return;
    const workspaceId = workspaceOfSessionsKey(event.query.queryKey as readonly unknown[]);
    if (!workspaceId) return;
    const queued = pending.get(workspaceId);
    if (queued) {
      // The newest query of the workspace wins (another engine address means a newer connection).
      queued.queryHash = event.query.queryHash;
      return;
    }
    const wait = Math.max(0, (lastWriteAt.get(workspaceId) ?? -Infinity) + interval - Date.now());
    pending.set(workspaceId, { queryHash: event.query.queryHash, timer: setTimeout(() => flush(workspaceId), wait) });
  });

  // A page closed within the interval still keeps its last list.
  const flushAll = () => [...pending.keys()].forEach(flush);
  const target = options.target ?? (typeof window === "undefined" ? undefined : window);
  target?.addEventListener("pagehide", flushAll);

  return () => {
    unsubscribe();
    target?.removeEventListener("pagehide", flushAll);
    for (const { timer } of pending.values()) clearTimeout(timer);
    pending.clear();
  };
}
