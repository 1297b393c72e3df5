import { KEYS } from "../core/prefs";
import { forgetSessionSnapshot } from "../core/sessionSnapshot";
import { readJson, type KeyValue } from "../core/storage";

/** Workspace id to the session last open in it; entries that are not strings are ignored. */
export function readLastSessions(kv: KeyValue): Record<string, string> {
  const raw = readJson(kv, KEYS.workspaceLastSession);
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return {};
  const out: Record<string, string> = {};
  for (const [id, value] of Object.entries(raw as Record<string, unknown>)) {
    if (typeof value === "string" && value) out[id] = value;
  }
  return out;
}

function write(kv: KeyValue, map: Record<string, string>) {
  kv.set(KEYS.workspaceLastSession, JSON.stringify(map));
}

export function rememberLastSession(kv: KeyValue, workspaceId: string, sessionId: string) {
  if (!workspaceId || !sessionId) return;
  const map = readLastSessions(kv);
  if (map[workspaceId] === sessionId) return;
  write(kv, { ...map, [workspaceId]: sessionId });
}

export function forgetLastSession(kv: KeyValue, workspaceId: string) {
  const map = readLastSessions(kv);
  if (!(workspaceId in map)) return;
  delete map[workspaceId];
  write(kv, map);
}

/**
 * The remembered session of a workspace when it still exists in the given list; an entry
 * pointing at a session that is gone is forgotten.
 */
export function takeLastSession(kv: KeyValue, workspaceId: string, sessions: readonly { id: string }[]): string | null {
  const remembered = readLastSessions(kv)[workspaceId];
  if (!remembered) return null;
  if (sessions.some((s) => s.id === remembered)) return remembered;
  forgetLastSession(kv, workspaceId);
  return null;
}

/** Removes what the composer, agent choice and sidebar remembered about a workspace. */
export function forgetWorkspaceMemory(kv: KeyValue, workspaceId: string) {
  forgetLastSession(kv, workspaceId);
  forgetSessionSnapshot(kv, workspaceId);
  const prefix = `${workspaceId}:`;
  const drafts = readJson(kv, KEYS.sessionDrafts);
  if (drafts && typeof drafts === "object" && !Array.isArray(drafts)) {
    const kept = Object.entries(drafts).filter(([key]) => !key.startsWith(prefix));
    if (kept.length !== Object.keys(drafts).length) kv.set(KEYS.sessionDrafts, JSON.stringify(Object.fromEntries(kept)));
  }
  const memory = readJson(kv, KEYS.sessionAgentMemory);
  if (memory && typeof memory === "object" && !Array.isArray(memory)) {
    const m = memory as { sessions?: unknown; workspaces?: unknown };
    const sessions = m.sessions && typeof m.sessions === "object" ? (m.sessions as Record<string, unknown>) : {};
    const workspaces = m.workspaces && typeof m.workspaces === "object" ? (m.workspaces as Record<string, unknown>) : {};
    const keptSessions = Object.fromEntries(Object.entries(sessions).filter(([key]) => !key.startsWith(prefix)));
    const keptWorkspaces = Object.fromEntries(Object.entries(workspaces).filter(([key]) => key !== workspaceId));
    kv.set(KEYS.sessionAgentMemory, JSON.stringify({ ...m, sessions: keptSessions, workspaces: keptWorkspaces }));
  }
}
