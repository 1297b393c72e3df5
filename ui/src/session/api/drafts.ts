import { KEYS } from "../../core/prefs";
import { readJson, type KeyValue } from "../../core/storage";
import type { CollapsedPaste } from "../contracts";

/** A draft as kept in local storage, per workspace and session. */
export interface StoredDraft {
  text: string;
  mode: "prompt" | "shell";
  collapsedPastes: CollapsedPaste[];
}

export const DRAFT_LIMIT = 100;
export const SESSION_AGENT_LIMIT = 200;
export const WORKSPACE_AGENT_LIMIT = 50;

export const sessionKey = (workspaceId: string, sessionId: string) => `${workspaceId}:${sessionId}`;

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const nonEmpty = (v: unknown): v is string => typeof v === "string" && v.length > 0;

function readPaste(raw: unknown): CollapsedPaste | null {
  if (!isObject(raw)) return null;
  const lines = typeof raw.lines === "number" && Number.isFinite(raw.lines) ? Math.floor(raw.lines) : 0;
  if (!nonEmpty(raw.id) || !nonEmpty(raw.label) || !nonEmpty(raw.text) || lines < 1) return null;
  return { id: raw.id, label: raw.label, text: raw.text, lines };
}

function readDraft(raw: unknown): StoredDraft | null {
  if (!isObject(raw) || typeof raw.text !== "string") return null;
  if (raw.mode !== "prompt" && raw.mode !== "shell") return null;
  if (raw.collapsedPastes !== undefined && !Array.isArray(raw.collapsedPastes)) return null;
  const pastes = (raw.collapsedPastes ?? []) as unknown[];
  const collapsedPastes = pastes.map(readPaste);
  if (collapsedPastes.some((p) => p === null)) return null;
  return { text: raw.text, mode: raw.mode, collapsedPastes: collapsedPastes as CollapsedPaste[] };
}

const isEmptyDraft = (d: StoredDraft) => d.text === "" && d.mode === "prompt" && d.collapsedPastes.length === 0;

/** Every stored draft of valid shape, oldest first. */
export function readDrafts(kv: KeyValue): Map<string, StoredDraft> {
  const raw = readJson(kv, KEYS.sessionDrafts);
  const out = new Map<string, StoredDraft>();
  if (!isObject(raw)) return out;
  for (const [key, value] of Object.entries(raw)) {
    const draft = readDraft(value);
    if (draft) out.set(key, draft);
  }
  return out;
}

function writeDrafts(kv: KeyValue, drafts: Map<string, StoredDraft>) {
  kv.set(KEYS.sessionDrafts, JSON.stringify(Object.fromEntries(drafts)));
}

export function loadDraft(kv: KeyValue, workspaceId: string, sessionId: string): StoredDraft | null {
  return readDrafts(kv).get(sessionKey(workspaceId, sessionId)) ?? null;
}

/** Saves a draft as the newest one; an empty draft removes the entry instead. */
export function saveDraft(kv: KeyValue, workspaceId: string, sessionId: string, draft: StoredDraft) {
  const drafts = readDrafts(kv);
  const key = sessionKey(workspaceId, sessionId);
  drafts.delete(key);
  if (!isEmptyDraft(draft)) drafts.set(key, draft);
  const keys = [...drafts.keys()];
  for (const old of keys.slice(0, Math.max(0, keys.length - DRAFT_LIMIT))) drafts.delete(old);
  writeDrafts(kv, drafts);
}

export function deleteDraft(kv: KeyValue, workspaceId: string, sessionId: string) {
  const drafts = readDrafts(kv);
  if (drafts.delete(sessionKey(workspaceId, sessionId))) writeDrafts(kv, drafts);
}

export interface AgentMemory {
  sessions: Record<string, string>;
  workspaces: Record<string, string>;
}

function stringMap(raw: unknown): Record<string, string> {
  if (!isObject(raw)) return {};
  return Object.fromEntries(Object.entries(raw).filter((e): e is [string, string] => nonEmpty(e[1])));
}

export function readAgentMemory(kv: KeyValue): AgentMemory {
  const raw = readJson(kv, KEYS.sessionAgentMemory);
  if (!isObject(raw)) return { sessions: {}, workspaces: {} };
  return { sessions: stringMap(raw.sessions), workspaces: stringMap(raw.workspaces) };
}

/** Sets (or with null removes) one entry as the newest, keeping only the last `limit` entries. */
function put(map: Record<string, string>, key: string, value: string | null, limit: number): Record<string, string> {
  const entries = Object.entries(map).filter(([k]) => k !== key);
  if (value) entries.push([key, value]);
  return Object.fromEntries(entries.slice(Math.max(0, entries.length - limit)));
}

/** Remembers the agent for the session and the workspace; no agent forgets both. */
export function rememberAgent(kv: KeyValue, workspaceId: string, sessionId: string, agent: string | null) {
  const memory = readAgentMemory(kv);
  const value = agent?.trim() || null;
  const next: AgentMemory = {
    sessions: put(memory.sessions, sessionKey(workspaceId, sessionId), value, SESSION_AGENT_LIMIT),
    workspaces: put(memory.workspaces, workspaceId, value, WORKSPACE_AGENT_LIMIT),
  };
  kv.set(KEYS.sessionAgentMemory, JSON.stringify(next));
}

export function forgetSessionAgent(kv: KeyValue, workspaceId: string, sessionId: string) {
  const memory = readAgentMemory(kv);
  const key = sessionKey(workspaceId, sessionId);
  if (!(key in memory.sessions)) return;
  const sessions = { ...memory.sessions };
  delete sessions[key];
  kv.set(KEYS.sessionAgentMemory, JSON.stringify({ ...memory, sessions }));
}

/** The agent remembered for the session, else for the workspace. */
export function recalledAgents(kv: KeyValue, workspaceId: string, sessionId: string | null): string[] {
  const memory = readAgentMemory(kv);
  const out: string[] = [];
  const bySession = sessionId ? memory.sessions[sessionKey(workspaceId, sessionId)] : undefined;
  if (bySession) out.push(bySession);
  const byWorkspace = memory.workspaces[workspaceId];
  if (byWorkspace) out.push(byWorkspace);
  return out;
}
