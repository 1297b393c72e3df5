import type { QueryClient } from "@tanstack/react-query";
import type { StoreApi } from "zustand/vanilla";
import { createEngineClient, unwrap } from "../../engine/client";
import type { EngineConnection } from "../../engine/connection";
import { engineKeys } from "../../core/cacheKeys";
import { errorText } from "../../core/errorText";
import { beginSendMarks, markSend } from "../../core/sendMarks";
import { messagesQuery, MESSAGE_PAGE } from "../../core/queries";
import type { KeyValue } from "../../core/storage";
import type { SlashCommandRecord } from "../../core/store/slashCommands";
import type { InterfaceStore } from "../../core/store/store";
import { forgetLastSession, readLastSessions } from "../../workbench/lastSession";
import type { ChatActions, ChatControls, MessageWithParts, PermissionReply, SendInput } from "../contracts";
import { deleteDraft, forgetSessionAgent, recalledAgents, rememberAgent } from "./drafts";
import { newMessageId } from "./ids";
import { chooseRequest, type ProvidersData, type RequestChoice } from "./model";
import { agentsQuery, commandsQuery, configQuery, providersQuery } from "./queries";
import {
  applyPermissionRulesAhead,
  promptParts,
  regenerateSource,
  resendParts,
  sendCommand,
  sendPrompt,
  takePermissionRules,
  type PromptPart,
} from "./send";
import { parseSlashCommand } from "./slash";

export const TIMEOUT_WARNING = "请求已超时，正在等待工作线程是否继续执行。";
export const RESENT = "已重新发送消息。";
export const REGENERATED = "已重新生成回复。";
export const EMPTY_TITLE = "A session title cannot be empty.";
/** Configuration, providers and agents read this recently are used for a send without reading them again. */
export const CHOICE_DATA_FRESH_MS = 60_000;

export interface ChatDeps {
  queryClient: QueryClient;
  store: StoreApi<InterfaceStore>;
  storage: KeyValue;
  connection: () => EngineConnection | null;
  /** Opens a session's route, or "/session" for null. */
  openSession: (sessionId: string | null) => void;
  /** The session shown right now, if any. */
  openSessionId: () => string | null;
  setInterruptionBusy: (busy: boolean) => void;
  toast: {
    error: (title: string) => void;
    warning: (title: string) => void;
    success: (title: string) => void;
  };
  now?: () => number;
  newMessageId?: () => string;
}

export const isRequestTimeout = (message: string) => message.trim().toLowerCase() === "request timed out.";

/** The chat's operations on the active engine, without React: the hook below only wires them. */
export function createChatActions(deps: ChatDeps): Omit<ChatActions, "interruptionBusy"> {
  const { queryClient: qc, store, storage: kv } = deps;
  const now = deps.now ?? Date.now;
  const makeId = deps.newMessageId ?? newMessageId;
  const state = () => store.getState();
  let busyCount = 0;

  async function interrupting(work: () => Promise<void>): Promise<void> {
    if (busyCount++ === 0) deps.setInterruptionBusy(true);
    try {
      await work();
    } catch (error) {
      deps.toast.error(errorText(error));
    } finally {
      if (--busyCount === 0) deps.setInterruptionBusy(false);
    }
  }

  const refetchSessions = (c: EngineConnection) => qc.invalidateQueries({ queryKey: engineKeys.sessions(c) });
  const refetchMessages = (c: EngineConnection, sessionId: string) =>
    qc.invalidateQueries({ queryKey: engineKeys.sessionMessages(c, sessionId) });

  /** The longest cached page of the session's messages, else one fetched now. */
  async function sessionMessages(c: EngineConnection, sessionId: string): Promise<MessageWithParts[]> {
    const cached = qc
      .getQueriesData<MessageWithParts[]>({ queryKey: engineKeys.sessionMessages(c, sessionId) })
      .map(([, data]) => data ?? [])
      .sort((a, b) => b.length - a.length)[0];
    if (cached) return cached;
    return qc.fetchQuery(messagesQuery(c, sessionId, MESSAGE_PAGE));
  }

  function lastShownMessageId(c: EngineConnection, sessionId: string): string | null {
    const lists = qc
      .getQueriesData<MessageWithParts[]>({ queryKey: engineKeys.sessionMessages(c, sessionId) })
      .map(([, data]) => data ?? []);
    const longest = lists.sort((a, b) => b.length - a.length)[0];
    return longest?.at(-1)?.info.id ?? null;
  }

  async function choose(c: EngineConnection, sessionId: string | null, controls: ChatControls): Promise<RequestChoice> {
    // What the composer read a moment ago is used as it is: the provider list is large, and reading and
    // comparing it again on every send blocked the page just as the answer began. A hot reload marks these
    // entries stale, so a changed configuration is still read before the next send.
    const recent = { staleTime: CHOICE_DATA_FRESH_MS };
    const [config, providers, agents] = await Promise.all([
      qc.fetchQuery({ ...configQuery(c), ...recent }).catch(() => null),
      qc.fetchQuery({ ...providersQuery(c), ...recent }).catch((): ProvidersData => ({ providers: [], default: {}, connected: null })),
      qc.fetchQuery({ ...agentsQuery(c), ...recent }).catch(() => []),
    ]);
    return chooseRequest({
      controls,
      config,
      providers,
      agents,
      remembered: recalledAgents(kv, c.workspace.id, sessionId),
    });
  }

  async function createSessionOn(c: EngineConnection): Promise<string> {
    const session = unwrap(await createEngineClient(c).session.create({ directory: c.directory ?? undefined }));
    void refetchSessions(c);
    deps.openSession(session.id);
    return session.id;
  }

  async function createSession(): Promise<string | null> {
    const c = deps.connection();
    if (!c) return null;
    try {
      return await createSessionOn(c);
    } catch (error) {
      deps.toast.error(errorText(error));
      return null;
    }
  }

  function forgetSlashRecord(sessionId: string, messageId: string | null) {
    store.setState((s) => {
      const pending = { ...s.pendingSlashCommandBySession };
      delete pending[sessionId];
      const byMessage = { ...s.slashCommandByMessageId };
      if (messageId) delete byMessage[messageId];
      return { pendingSlashCommandBySession: pending, slashCommandByMessageId: byMessage };
    });
  }

  /** A time-out leaves the run going and waits for the engine; anything else ends it as an error. */
  function submitFailed(c: EngineConnection, sessionId: string, error: unknown, onOther: (message: string) => void) {
    const message = errorText(error);
    if (isRequestTimeout(message)) {
      deps.toast.warning(TIMEOUT_WARNING);
      state().reportSessionSubmitTimeout(sessionId, message, lastShownMessageId(c, sessionId));
      return;
    }
    onOther(message);
  }

  async function send(input: SendInput): Promise<boolean> {
    const c = deps.connection();
    const text = input.text.trim();
    if (!c || (!text && input.attachments.length === 0)) return false;
    beginSendMarks();
    let sessionId = input.sessionId?.trim() || null;
    if (!sessionId) {
      try {
        sessionId = await createSessionOn(c);
        markSend("session-created");
      } catch (error) {
        deps.toast.error(errorText(error));
        return false;
      }
    }

    const slash = parseSlashCommand(text);
    let messageId: string | null = null;
    if (slash) {
      messageId = makeId();
      const source = qc
        .getQueryData<{ name: string; source?: string }[]>(commandsQuery(c).queryKey)
        ?.find((cmd) => cmd.name === slash.name)?.source;
      const record: SlashCommandRecord = {
        command: slash.name,
        arguments: slash.arguments,
        display: slash.display,
        ...(source ? { source } : {}),
        sessionID: sessionId,
        submittedAt: now(),
      };
      state().rememberSlashCommandForMessage(messageId, record);
      state().rememberPendingSlashCommand(sessionId, record);
    }
    state().rememberLastSubmittedPrompt(sessionId, {
      text: input.text,
      attachments: input.attachments.map(({ previewUrl: _preview, ...rest }) => rest),
    });
    state().setActiveRunSessionId(sessionId);
    state().setSessionStatus(sessionId, "running");

    try {
      // The permission rules go out while the model is chosen; the request itself waits for both.
      const rules = slash?.name === "compact" ? undefined : takePermissionRules(c, sessionId);
      rules?.then(
        () => markSend("rules-answered"),
        () => {},
      );
      const choice = await choose(c, sessionId, input.controls);
      markSend("choice-ready");
      if (slash && messageId) {
        await sendCommand({
          connection: c,
          sessionId,
          command: slash.name,
          arguments: slash.arguments,
          messageId,
          attachments: input.attachments,
          choice,
          rules,
        });
      } else {
        await sendPrompt({ connection: c, sessionId, parts: await promptParts(text, input.attachments), choice, rules });
      }
      deleteDraft(kv, c.workspace.id, sessionId);
      rememberAgent(kv, c.workspace.id, sessionId, choice.agent);
      state().rememberComposerControls(sessionId, input.controls);
      // The text goes, the run is still followed.
      state().setComposerText("");
      void refetchSessions(c);
      void refetchMessages(c, sessionId);
      // Moving to the session already shown would only re-match the route and re-render the screen
      // as the answer begins.
      if (deps.openSessionId() !== sessionId) deps.openSession(sessionId);
      return true;
    } catch (error) {
      const sid = sessionId;
      submitFailed(c, sid, error, (message) => {
        deps.toast.error(message);
        state().setActiveRunSessionId(null);
        forgetSlashRecord(sid, messageId);
        state().setSessionStatus(sid, "error");
      });
      return false;
    }
  }

  interface Again {
    parts: PromptPart[];
    controls: ChatControls;
  }

  /** Sends parts of an earlier message again as a prompt, with that message's agent and model. */
  async function again(sessionId: string, build: (c: EngineConnection) => Again | Promise<Again>, done: string) {
    const c = deps.connection();
    const sid = sessionId.trim();
    if (!c || !sid) return;
    state().setActiveRunSessionId(sid);
    state().setSessionStatus(sid, "retry");
    try {
      const { parts, controls } = await build(c);
      const choice = await choose(c, sid, controls);
      await sendPrompt({ connection: c, sessionId: sid, parts, choice });
      await refetchMessages(c, sid);
      deps.toast.success(done);
    } catch (error) {
      submitFailed(c, sid, error, (message) => {
        state().setActiveRunSessionId(null);
        state().setSessionStatus(sid, "error");
        deps.toast.error(message);
      });
    }
  }

  const controlsOf = (m: MessageWithParts): ChatControls => {
    const info = m.info as { agent?: string; model?: { providerID?: string; modelID?: string; variant?: string } };
    const model = info.model?.providerID && info.model.modelID ? `${info.model.providerID}/${info.model.modelID}` : null;
    return { agent: info.agent ?? null, modelRef: model, variant: info.model?.variant ?? null };
  };

  const resend = (sessionId: string, message: MessageWithParts) =>
    again(sessionId, () => ({ parts: resendParts(message), controls: controlsOf(message) }), RESENT);

  const regenerate = (sessionId: string, message: MessageWithParts) =>
    again(
      sessionId,
      async (c) => {
        const { user, parts } = regenerateSource(message, await sessionMessages(c, sessionId));
        return { parts, controls: controlsOf(user) };
      },
      REGENERATED,
    );

  async function stop(sessionId: string) {
    const c = deps.connection();
    if (!c || !sessionId.trim()) return;
    await interrupting(async () => {
      unwrap(await createEngineClient(c).session.abort({ sessionID: sessionId }));
      state().setActiveRunSessionId(null);
      await Promise.all([refetchSessions(c), refetchMessages(c, sessionId)]);
    });
  }

  async function renameSession(sessionId: string, title: string) {
    const c = deps.connection();
    if (!c) return;
    await interrupting(async () => {
      const value = title.trim();
      if (!value) throw new Error(EMPTY_TITLE);
      unwrap(await createEngineClient(c).session.update({ sessionID: sessionId, title: value }));
      await refetchSessions(c);
    });
  }

  async function deleteSession(sessionId: string) {
    const c = deps.connection();
    if (!c) return;
    const workspaceId = c.workspace.id;
    await interrupting(async () => {
      deleteDraft(kv, workspaceId, sessionId);
      forgetSessionAgent(kv, workspaceId, sessionId);
      if (readLastSessions(kv)[workspaceId] === sessionId) forgetLastSession(kv, workspaceId);
      unwrap(await createEngineClient(c).session.delete({ sessionID: sessionId }));
      if (deps.openSessionId() === sessionId) deps.openSession(null);
      await Promise.all([refetchSessions(c), refetchMessages(c, sessionId)]);
    });
  }

  async function answerPermission(requestId: string, reply: PermissionReply) {
    const c = deps.connection();
    if (!c) return;
    await interrupting(async () => {
      unwrap(await createEngineClient(c).permission.reply({ requestID: requestId, reply }));
      await qc.invalidateQueries({ queryKey: engineKeys.permissions(c) });
    });
  }

  async function answerQuestion(requestId: string, answers: string[][]) {
    const c = deps.connection();
    if (!c) return;
    await interrupting(async () => {
      unwrap(await createEngineClient(c).question.reply({ requestID: requestId, answers }));
      await qc.invalidateQueries({ queryKey: engineKeys.questions(c) });
    });
  }

  async function dismissQuestion(requestId: string) {
    const c = deps.connection();
    if (!c) return;
    await interrupting(async () => {
      unwrap(await createEngineClient(c).question.reject({ requestID: requestId }));
      await qc.invalidateQueries({ queryKey: engineKeys.questions(c) });
    });
  }

  /** Begins the next send's rules write while the person types in an open session. */
  function prepareSend(sessionId: string) {
    const c = deps.connection();
    if (c) applyPermissionRulesAhead(c, sessionId);
  }

  return {
    send,
    prepareSend,
    stop,
    resend,
    regenerate,
    answerPermission,
    answerQuestion,
    dismissQuestion,
    createSession,
    renameSession,
    deleteSession,
  };
}
