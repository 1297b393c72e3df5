import type { EngineConnection } from "../engine/connection";

/** 32-bit FNV-1a over the code points of the trimmed token, base 36; "anon" without a token. */
export function tokenHash(token: string | null | undefined): string {
  const t = (token ?? "").trim();
  if (!t) return "anon";
  let hash = 2166136261;
  for (const ch of t) {
    hash ^= ch.codePointAt(0)!;
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash.toString(36);
}

export const desktopKeys = {
  workspaces: ["desktop", "workspaces"] as const,
  engine: ["desktop", "engine"] as const,
  buildInfo: ["desktop", "build-info"] as const,
  updaterEnvironment: ["desktop", "updater-environment"] as const,
  serverInfo: ["desktop", "server-info"] as const,
};

/** Keys of engine data: a change of workspace, base URL or directory addresses another entry. */
export function engineKey(kind: string, connection: EngineConnection, ...rest: unknown[]) {
  return ["desktop", kind, connection.workspace.id, connection.baseUrl, connection.directory ?? "", ...rest] as const;
}

/** The workspace a sessions-list key belongs to, or null for any other key (or the stand-in's). */
export function workspaceOfSessionsKey(key: readonly unknown[]): string | null {
  if (key[0] !== "desktop" || key[1] !== "sessions") return null;
  return typeof key[2] === "string" && key[2] ? key[2] : null;
}

export const engineKeys = {
  sessions: (c: EngineConnection) => engineKey("sessions", c),
  messages: (c: EngineConnection, sessionId: string, limit: number) => engineKey("messages", c, sessionId, limit),
  /** Prefix of every page size of one session's messages. */
  sessionMessages: (c: EngineConnection, sessionId: string) => engineKey("messages", c, sessionId),
  permissions: (c: EngineConnection) => engineKey("permissions", c),
  questions: (c: EngineConnection) => engineKey("questions", c),
  todos: (c: EngineConnection, sessionId: string) => engineKey("todos", c, sessionId),
  config: (c: EngineConnection) => engineKey("config", c),
  providers: (c: EngineConnection) => engineKey("providers", c),
  skills: (c: EngineConnection) => engineKey("skills", c),
  mcp: (c: EngineConnection) => engineKey("mcp", c),
  agents: (c: EngineConnection) => engineKey("agents", c),
  commands: (c: EngineConnection) => engineKey("commands", c),
  files: (c: EngineConnection, query: string) => engineKey("files", c, query),
};
