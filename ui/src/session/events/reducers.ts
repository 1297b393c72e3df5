// How each engine event changes the cached engine data and the run-state records.
import type { QueryClient, QueryKey } from "@tanstack/react-query";
import type { Message, Part, Session } from "@opencode-ai/sdk/v2/client";
import type { StoreApi } from "zustand/vanilla";
import type { EngineConnection } from "../../engine/connection";
import { engineKey, engineKeys } from "../../core/cacheKeys";
import type { ReloadTrigger } from "../../core/store/reload";
import { LIVE_RUN_STATUSES, type RunRetry } from "../../core/store/runStatus";
import type { InterfaceStore } from "../../core/store/store";
import { showToast } from "../../core/toasts";
import type { MessageWithParts, PendingPermission, PendingQuestion } from "../contracts";
import { appendPartDelta, hasPart, removeMessage, removePart, upsertMessageInfo, upsertPart } from "./messageCache";
import type { EngineEvent } from "./normalize";
import { normalizeTodos, todosOfToolPart } from "../api/todos";

export interface ReloadMarkInput {
  tool: string;
  input?: unknown;
  patch?: unknown;
  diff?: unknown;
}

export interface EventContext {
  queryClient: QueryClient;
  connection: EngineConnection;
  store: StoreApi<InterfaceStore>;
  openSessionId: () => string | null;
  /** Leaves an open session that no longer exists for "/session". */
  leaveSession: () => void;
  /** Whether an editing tool changed something the engine reads only at start. */
  reloadMarkOf?: (edit: ReloadMarkInput) => { reason: string; trigger: ReloadTrigger } | null;
  /** Forgets the streaming records of a deleted session. */
  forgetSession?: (sessionId: string) => void;
  now?: () => number;
}

type Props = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const rec = (v: unknown): Props => (typeof v === "object" && v !== null ? (v as Props) : {});

const ABORTED = "MessageAbortedError";

/** The engine's retry status: attempt, next try (ms since the epoch) and the provider's error. */
export function retryOf(status: unknown): RunRetry {
  const s = rec(status);
  const attempt = typeof s.attempt === "number" && Number.isFinite(s.attempt) ? Math.max(0, Math.floor(s.attempt)) : 0;
  const next = typeof s.next === "number" && Number.isFinite(s.next) && s.next > 0 ? s.next : null;
  return { attempt, next, message: str(s.message).trim() };
}

/** A string or an object's `type`, mapped onto idle, running, retry or error. */
export function normalizeStatus(status: unknown): string {
  const raw = typeof status === "string" ? status : str(rec(status).type);
  const s = raw.trim().toLowerCase();
  if (s === "" || s === "idle") return "idle";
  if (s === "busy" || s === "running") return "running";
  if (s === "retry") return "retry";
  if (s === "error" || s === "failed" || s === "failure") return "error";
  return "running";
}

function errorText(error: unknown, fallback: string): string {
  const e = rec(error);
  return str(rec(e.data).message).trim() || str(e.message).trim() || str(e.name).trim() || fallback;
}

function sessionTime(s: Session): number {
  return s.time?.updated ?? s.time?.created ?? 0;
}

function mergeSession(list: Session[], info: Props, id: string): Session[] {
  const i = list.findIndex((s) => s.id === id);
  const prev = i >= 0 ? list[i] : undefined;
  const merged = { ...prev, ...info, id, time: { ...prev?.time, ...rec(info.time) } } as Session;
  const next = i >= 0 ? list.map((s, j) => (j === i ? merged : s)) : [...list, merged];
  return next.sort((a, b) => sessionTime(b) - sessionTime(a));
}

function stamped<T extends { id: string; sessionID: string }>(
  list: (T & { receivedAt: number })[] | undefined,
  item: T,
  now: number,
): (T & { receivedAt: number })[] {
  const current = list ?? [];
  const known = current.find((x) => x.id === item.id);
  const entry = { ...item, receivedAt: known?.receivedAt ?? now };
  return known ? current.map((x) => (x.id === item.id ? entry : x)) : [...current, entry];
}

export interface EventReducer {
  apply(e: EngineEvent): void;
  /**
   * Takes the engine's run statuses (null: unknown): runs it no longer reports end, its runs are shown.
   * With `refetch` (events were missed) the sessions, the open session's messages and to-dos and the
   * pending requests are read again.
   */
  resync(statuses: Record<string, unknown> | null, refetch?: boolean): void;
  /** Resolves once queued permission and question updates are written. */
  settled(): Promise<void>;
}

export function createEventReducer(ctx: EventContext): EventReducer {
  const c = ctx.connection;
  const qc = ctx.queryClient;
  const now = ctx.now ?? Date.now;
  const store = () => ctx.store.getState();
  // Updates of a request list wait for cancelled fetches; one chain keeps them in event order.
  let requests: Promise<void> = Promise.resolve();

  const refetchedForParts = new Set<string>();

  const refetch = (...keys: QueryKey[]) => {
    for (const queryKey of keys) void qc.invalidateQueries({ queryKey });
  };

  const updateMessages = (sessionId: string, change: (list: MessageWithParts[]) => MessageWithParts[]) => {
    if (!sessionId || sessionId !== ctx.openSessionId()) return;
    qc.setQueriesData<MessageWithParts[]>({ queryKey: engineKeys.sessionMessages(c, sessionId) }, (old) => (old ? change(old) : old));
  };

  const clearActiveRun = (sessionId: string) => {
    if (store().composer.activeRunSessionId === sessionId) store().setActiveRunSessionId(null);
  };

  const clearPendingSlashCommand = (sessionId: string) => {
    const pending = store().pendingSlashCommandBySession;
    if (!(sessionId in pending)) return;
    const next = { ...pending };
    delete next[sessionId];
    ctx.store.setState({ pendingSlashCommandBySession: next });
  };

  const becameIdle = (sessionId: string) => {
    // Confirming without a message id also removes a time-out turn the report already appended.
    store().confirmSessionSubmitProgress(sessionId);
    store().clearPendingSessionSubmitTimeout(sessionId);
    clearActiveRun(sessionId);
    store().clearSessionStatus(sessionId);
  };

  function updateRequests<T extends { id: string; sessionID: string }>(key: QueryKey, change: (list: T[] | undefined) => T[] | undefined) {
    requests = requests
      .then(async () => {
        await qc.cancelQueries({ queryKey: key });
        qc.setQueryData<T[]>(key, (old) => change(old));
      })
      .catch(() => {});
  }

  function asked(key: QueryKey, p: Props) {
    const id = str(p.id);
    const sessionID = str(p.sessionID);
    if (!id || !sessionID) return;
    const item = { ...p, id, sessionID } as unknown as PendingPermission;
    updateRequests<PendingPermission>(key, (old) => stamped(old, item, now()));
  }

  function answered(key: QueryKey, p: Props) {
    const id = str(p.requestID) || str(p.id);
    if (!id) return;
    const sessionID = str(p.sessionID);
    updateRequests<PendingQuestion>(key, (old) => old?.filter((x) => !(x.id === id && (!sessionID || x.sessionID === sessionID))));
  }

  function sessionDeleted(p: Props) {
    const id = str(rec(p.info).id) || str(p.sessionID);
    if (!id) return;
    qc.setQueryData<Session[]>(engineKeys.sessions(c), (old) => old?.filter((s) => s.id !== id));
    qc.removeQueries({ queryKey: engineKeys.sessionMessages(c, id) });
    qc.removeQueries({ queryKey: engineKeys.todos(c, id) });
    ctx.forgetSession?.(id);
    const s = store();
    s.clearPendingSessionSubmitTimeout(id);
    s.clearSessionErrorTurns(id);
    s.clearLastSubmittedPrompt(id);
    s.clearSessionSlashCommands(id);
    s.clearSessionStatus(id);
    clearActiveRun(id);
    if (ctx.openSessionId() === id) ctx.leaveSession();
  }

  function sessionError(p: Props) {
    const id = str(p.sessionID);
    const error = rec(p.error);
    if (id) {
      store().clearPendingSessionSubmitTimeout(id);
      clearActiveRun(id);
    }
    if (str(error.name) === ABORTED) {
      if (id) store().clearSessionStatus(id);
    } else {
      if (id) {
        clearPendingSlashCommand(id);
        store().setSessionStatus(id, "error");
      }
      showToast({ kind: "error", title: errorText(error, "会话运行出错。") });
    }
    if (id) refetch(engineKeys.sessionMessages(c, id));
  }

  function messageUpdated(p: Props) {
    const info = rec(p.info) as unknown as Message;
    const sessionID = str(info.sessionID) || str(p.sessionID);
    if (!str(info.id) || !sessionID) return;
    store().confirmSessionSubmitProgress(sessionID, info.id);
    if (info.role === "user") store().attachPendingSlashCommandToMessage(sessionID, info.id);
    if (info.role === "assistant" && info.error && str(rec(info.error).name) !== ABORTED) {
      // Every update of the message repeats the error: one toast per message.
      showToast({ id: `message-error:${info.id}`, kind: "error", title: errorText(info.error, "回复生成失败。") });
    }
    updateMessages(sessionID, (list) => upsertMessageInfo(list, { ...info, sessionID }));
  }

  function partUpdated(p: Props) {
    const part = rec(p.part) as unknown as Part;
    const sessionID = str(part.sessionID) || str(p.sessionID);
    if (!str(part.id) || !str(part.messageID) || !sessionID) return;
    store().confirmSessionSubmitProgress(sessionID, part.messageID);
    if (part.type === "tool") {
      const todos = todosOfToolPart(part);
      if (todos) qc.setQueryData(engineKeys.todos(c, sessionID), normalizeTodos(todos));
      // Only a finished edit changed anything; a pending call may still be refused.
      if (part.state?.status === "completed" && ctx.reloadMarkOf) {
        const meta = rec(rec(part.state).metadata);
        const mark = ctx.reloadMarkOf({ tool: part.tool, input: part.state.input, patch: meta.patch, diff: meta.diff });
        if (mark) store().markReloadRequired(mark.reason, mark.trigger);
      }
    }
    const delta = typeof p.delta === "string" ? p.delta : undefined;
    updateMessages(sessionID, (list) => upsertPart(list, { ...part, sessionID }, delta, now()));
  }

  function commandExecuted(p: Props) {
    const messageID = str(p.messageID).trim();
    const command = str(p.name).trim().replace(/^\//, "");
    if (!messageID || !command) return;
    const args = str(p.arguments).trim();
    store().rememberSlashCommandForMessage(messageID, {
      command,
      arguments: args,
      display: args ? `/${command} ${args}` : `/${command}`,
      sessionID: str(p.sessionID),
      submittedAt: now(),
    });
  }

  function toastShow(p: Props) {
    const message = str(p.message).trim();
    if (!message) return;
    const variant = str(p.variant);
    const kind = variant === "success" || variant === "warning" || variant === "error" ? variant : "info";
    showToast({ kind, title: message, description: str(p.title).trim() || undefined });
  }

  const handlers: Record<string, (p: Props) => void> = {
    "opencode.hotreload.applied": () => {
      store().clearReloadRequired();
      refetch(
        engineKeys.config(c),
        engineKeys.providers(c),
        engineKeys.skills(c),
        engineKeys.agents(c),
        engineKeys.mcp(c),
        engineKeys.commands(c),
        engineKeys.permissions(c),
        engineKeys.questions(c),
        engineKeys.sessions(c),
        engineKey("messages", c),
      );
    },
    "tui.toast.show": toastShow,
    "tui.prompt.append": (p) => {
      const text = str(p.text);
      if (text.trim()) store().appendComposerText(text);
    },
    "installation.update-available": (p) => {
      const version = str(p.version).trim();
      showToast({ kind: "info", title: version ? `OpenCode ${version} 可更新。` : "OpenCode 有可用更新。" });
    },
    "mcp.browser.open.failed": (p) => {
      const name = str(p.mcpName).trim() || "MCP";
      showToast({ kind: "error", title: `${name} 浏览器打开失败。`, description: str(p.url) || undefined });
    },
    "worktree.failed": (p) => showToast({ kind: "error", title: str(p.message).trim() || "工作区事件处理失败。" }),
    "workspace.failed": (p) => showToast({ kind: "error", title: str(p.message).trim() || "工作区事件处理失败。" }),
    "workspace.ready": (p) => {
      const name = str(p.name).trim();
      if (name) showToast({ kind: "success", title: `${name} 已就绪。` });
    },
    "worktree.ready": (p) => {
      const name = str(p.name).trim();
      showToast({
        kind: "success",
        title: name ? `${name} 已就绪。` : "工作树已就绪。",
        description: str(p.branch).trim() || undefined,
      });
    },
    "mcp.tools.changed": () => refetch(engineKeys.mcp(c), engineKeys.commands(c)),
    "session.created": (p) => sessionUpserted(p),
    "session.updated": (p) => sessionUpserted(p),
    "session.deleted": sessionDeleted,
    "session.compacted": (p) => {
      const id = str(p.sessionID);
      if (!id) return;
      clearActiveRun(id);
      store().clearSessionStatus(id);
      refetch(engineKeys.sessions(c), engineKeys.sessionMessages(c, id));
    },
    "session.diff": () => refetch(engineKeys.sessions(c)),
    "session.status": (p) => {
      const id = str(p.sessionID);
      if (!id) return;
      const status = normalizeStatus(p.status);
      if (status === "idle") return becameIdle(id);
      store().confirmSessionSubmitProgress(id);
      store().setActiveRunSessionId(id);
      store().setSessionStatus(id, status);
      if (status === "retry") store().setSessionRetry(id, retryOf(p.status));
    },
    "session.idle": (p) => {
      const id = str(p.sessionID);
      if (!id) return;
      becameIdle(id);
      refetch(engineKeys.sessions(c), engineKeys.sessionMessages(c, id), engineKeys.todos(c, id));
    },
    "session.error": sessionError,
    "permission.asked": (p) => asked(engineKeys.permissions(c), p),
    "permission.replied": (p) => answered(engineKeys.permissions(c), p),
    "question.asked": (p) => asked(engineKeys.questions(c), p),
    "question.replied": (p) => answered(engineKeys.questions(c), p),
    "question.rejected": (p) => answered(engineKeys.questions(c), p),
    "todo.updated": (p) => {
      const id = str(p.sessionID);
      if (id) qc.setQueryData(engineKeys.todos(c, id), normalizeTodos(p.todos));
    },
    "message.created": messageUpdated,
    "message.updated": messageUpdated,
    "command.executed": commandExecuted,
    "message.removed": (p) => {
      const messageID = str(p.messageID);
      if (messageID) updateMessages(str(p.sessionID), (list) => removeMessage(list, messageID));
    },
    "message.part.updated": partUpdated,
    "message.part.delta": (p) => {
      const sessionID = str(p.sessionID);
      const messageID = str(p.messageID);
      const partID = str(p.partID);
      const field = str(p.field);
      if (!sessionID || !messageID || !partID || !field) return;
      store().confirmSessionSubmitProgress(sessionID, messageID);
      const delta = str(p.delta);
      if (!delta) return;
      let missing = false;
      updateMessages(sessionID, (list) => {
        const next = appendPartDelta(list, messageID, partID, field, delta);
        missing = next === list && !hasPart(list, messageID, partID);
        return next;
      });
      // A refetch that answered from before the part existed leaves nothing to append to: every later
      // delta would be lost until the part's final update. Ask once per part for the engine's current copy.
      if (missing && !refetchedForParts.has(partID)) {
        refetchedForParts.add(partID);
        refetch(engineKeys.sessionMessages(c, sessionID));
      }
    },
    "message.part.removed": (p) => {
      const messageID = str(p.messageID);
      const partID = str(p.partID);
      if (messageID && partID) updateMessages(str(p.sessionID), (list) => removePart(list, messageID, partID));
    },
  };

  function sessionUpserted(p: Props) {
    const info = rec(p.info);
    const id = str(info.id) || str(p.sessionID);
    if (!id) return;
    qc.setQueryData<Session[]>(engineKeys.sessions(c), (old) => (old ? mergeSession(old, info, id) : old));
  }

  return {
    apply(e) {
      handlers[e.type]?.(e.properties);
    },
    resync(statuses, again = true) {
      if (statuses) {
        const s = store();
        const ours = new Set(Object.keys(s.sessionStatusById).filter((id) => LIVE_RUN_STATUSES.has(s.sessionStatusById[id])));
        if (s.composer.activeRunSessionId) ours.add(s.composer.activeRunSessionId);
        for (const id of ours) if (normalizeStatus(statuses[id]) === "idle") becameIdle(id);
        for (const [id, status] of Object.entries(statuses)) {
          if (normalizeStatus(status) !== "idle") handlers["session.status"]({ sessionID: id, status });
        }
      }
      if (!again) return;
      const open = ctx.openSessionId();
      refetch(
        engineKeys.sessions(c),
        engineKeys.permissions(c),
        engineKeys.questions(c),
        ...(open ? [engineKeys.sessionMessages(c, open), engineKeys.todos(c, open)] : []),
      );
    },
    settled: () => requests,
  };
}
