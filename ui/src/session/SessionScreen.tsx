import { keepPreviousData, useQuery, useQueryClient } from "@tanstack/react-query";
import { lazy, Suspense, useCallback, useEffect, useMemo, useState } from "react";
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { mountedGate } from "../account/runtime";
import { EngineMissingNotice } from "../workbench/EngineMissing";
import type { EngineConnection } from "../engine/connection";
import { interfaceStore, useInterface } from "../core/store/appStore";
import { MESSAGE_PAGE, messagesQuery, sessionsQuery } from "../core/queries";
import { toast } from "../core/toasts";
import { LIVE_RUN_STATUSES } from "../core/store/runStatus";
import { useEngineConnection, useLocalEngineDown } from "../core/useEngineConnection";
import { NO_CONNECTION } from "../workbench/routes";
import { useChatActions } from "./api/actions";
import { runStatusesRead } from "./events/useEngineEvents";
import { agentsQuery, commandsQuery, permissionsQuery, questionsQuery, todosQuery } from "./api/queries";
import { PermissionCard } from "./cards/PermissionCard";
import { QuestionCard } from "./cards/QuestionCard";
import { firstForFamily, sessionFamily } from "./cards/family";
import { Composer } from "./Composer";
import { carryIntoNextSession, takeCarriedText } from "./composer/drafts";
import { recentFiles } from "./composer/items";
import { focusPrompt, showNotice } from "./composer/notice";
import type { MessageWithParts } from "./contracts";
import { openSessionStore, setOpenSession } from "./openSession";
import { SessionHeader } from "./SessionHeader";
import { BLUEPRINT_TEXT, needsFirstLoadPrepare, starterTemplate, type Blueprint, type Starter } from "./screen/blueprint";
import { messageMatches } from "./render/search";
import { useCommandDisplay } from "./api/commandDisplay";
import { canLoadEarlier, editableText, errorTurnsToShow, errorTurnToast, latestControls, visibleMessages } from "./screen/messages";
import { useOpenSession } from "./screen/navigation";
import { closedSearch, moveMatch, searchKeyAction, type SearchState } from "./screen/search";
import { RetryNotice } from "./screen/RetryNotice";
import { SearchBar } from "./screen/SearchBar";
import { TemplatePanel } from "./screen/TemplatePanel";
import { claimFirstLoad, loadBlueprint, prepareTemplates } from "./screen/templates";
import { distinctCount, greeting, headerTitle } from "./screen/title";
import { useDelayed } from "./screen/useDelayed";

// The transcript's renderer (markdown, sanitiser, virtual list) is a chunk of its own, fetched right after start
// (see preloadTranscript) so that it is ready before a session is opened.
const MessageList = lazy(() => import("./render/MessageList").then((m) => ({ default: m.MessageList })));
const TodoPanel = lazy(() => import("./render/MessageList").then((m) => ({ default: m.TodoPanel })));

export function preloadTranscript() {
  void import("./render/MessageList");
}

const TEXT = {
  syncing: "正在同步对话",
  subtitle: "描述你的目标，我帮你完成",
  hint: "输入任务，或使用 / 查找命令、@ 引用文件与 Agents。",
  earlier: "加载更早的消息",
  restored: "已将消息恢复到输入框。",
  notEditable: "只能还原纯文本用户消息进行编辑。",
  disconnected: "当前工作区尚未连接。",
  engineDown: "本地运行时意外停止，正在重新启动。输入框中的内容会保留。",
};

/** Said while the workspace's local engine is down and its supervisor restarts it. */
function EngineDownNotice({ connection }: { connection: EngineConnection | null }) {
  if (!useLocalEngineDown(connection)) return null;
  return (
    <p
      role="status"
      className="rounded-md border border-amber-500/40 bg-amber-50 px-3 py-2 text-sm text-amber-950 dark:bg-amber-950 dark:text-amber-50"
    >
      {TEXT.engineDown}
    </p>
  );
}

const NO_MESSAGES: MessageWithParts[] = [];
const noGate = createStore<{ session: { user?: { displayName?: string | null } | null } | null }>()(() => ({ session: null }));
// Error turns already shown as toasts, across remounts of the screen.
const shownTurns = new Set<string>();
// The session last shown, to blank the list for a moment when another one replaces it.
let lastShownSession: string | null = null;

export function NewSessionScreen() {
  return <ChatScreen sessionId={null} />;
}

export function SessionScreen({ sessionId }: { sessionId: string }) {
  return <ChatScreen sessionId={sessionId} />;
}

/** Hidden for one animation frame and one zero-delay timer after the shown session changed. */
// The screen is mounted afresh for each session, so the switch is judged once, at mount.
function useSwitchBlank(sessionId: string | null): boolean {
  const [blank, setBlank] = useState(() => sessionId !== null && lastShownSession !== null && lastShownSession !== sessionId);
  useEffect(() => {
    if (sessionId !== null) lastShownSession = sessionId;
    if (!blank) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setBlank(false), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer) clearTimeout(timer);
    };
  }, [sessionId, blank]);
  return blank;
}

function useAccountName(): string | null {
  const gate = mountedGate();
  return useStore(gate?.store ?? noGate, (s) => s.session?.user?.displayName ?? null);
}

function ChatScreen({ sessionId }: { sessionId: string | null }) {
  const connection = useEngineConnection();
  const actions = useChatActions();
  const qc = useQueryClient();
  const openSession = useOpenSession();
  const c = connection ?? NO_CONNECTION;
  const connected = connection !== null;

  const [limit, setLimit] = useState(MESSAGE_PAGE);
  const [loadingEarlier, setLoadingEarlier] = useState(false);
  const [search, setSearch] = useState<SearchState>(closedSearch);

  useEffect(() => {
    setOpenSession(sessionId);
    return () => {
      if (openSessionStore.getState().sessionId === sessionId) setOpenSession(null);
    };
  }, [sessionId]);

  const sessions = useQuery({ ...sessionsQuery(c), enabled: connected });
  const messagesResult = useQuery({
    ...messagesQuery(c, sessionId ?? "", limit),
    enabled: connected && sessionId !== null,
    placeholderData: keepPreviousData,
  });
  const permissions = useQuery({ ...permissionsQuery(c), enabled: connected && sessionId !== null });
  const questions = useQuery({ ...questionsQuery(c), enabled: connected && sessionId !== null });
  const todos = useQuery({ ...todosQuery(c, sessionId ?? ""), enabled: connected && sessionId !== null });
  const agents = useQuery({ ...agentsQuery(c), enabled: connected });
  const commands = useQuery({ ...commandsQuery(c), enabled: connected });

  const session = sessionId ? sessions.data?.find((s) => s.id === sessionId) : undefined;
  const all = (sessionId ? messagesResult.data : undefined) ?? NO_MESSAGES;
  const messages = useMemo(() => visibleMessages(all, session?.revert?.messageID), [all, session?.revert?.messageID]);
  const loading = sessionId !== null && messagesResult.isPending;
  const slowLoad = useDelayed(loading && messages.length === 0, 1000);
  const blank = useSwitchBlank(sessionId);
  const running = useInterface((s) => sessionId !== null && s.composer.activeRunSessionId === sessionId);
  const hasRunStatus = useInterface((s) => sessionId !== null && LIVE_RUN_STATUSES.has(s.sessionStatusById[sessionId] ?? ""));
  const statusesRead = useStore(runStatusesRead, (s) => s.read);
  const settled = statusesRead && !running && !hasRunStatus;
  const errorTurns = useInterface((s) => (sessionId ? s.sessionErrorTurnsById[sessionId] : undefined));

  const commandDisplay = useCommandDisplay(connection);

  // The session's agent and model follow its latest message until the person picks others.
  useEffect(() => {
    if (!sessionId) return;
    const latest = latestControls(messages);
    if (latest) interfaceStore().getState().hydrateComposerSessionControls(sessionId, latest);
  }, [sessionId, messages]);

  useEffect(() => {
    if (!errorTurns?.length) return;
    const ids = new Set(messages.map((m) => m.info.id));
    const shown = errorTurnsToShow(errorTurns, shownTurns, ids);
    for (const turn of shown) {
      shownTurns.add(turn.id);
      const t = errorTurnToast(turn);
      toast.error(t.title, t.description);
    }
  }, [errorTurns, messages]);

  // In-session search.
  const matches = useMemo(() => {
    if (!search.open || !search.query.trim()) return [];
    return messages.filter((m) => messageMatches(m, search.query, commandDisplay(m))).map((m) => m.info.id);
  }, [messages, search.open, search.query, commandDisplay]);
  const currentMatch = matches.length > 0 ? matches[Math.min(search.matchIndex, matches.length - 1)] : null;
  useEffect(() => {
    if (currentMatch) interfaceStore().getState().setSelectedMessageId(currentMatch);
  }, [currentMatch]);
  const moveSearch = useCallback(
    (direction: 1 | -1) => setSearch((s) => ({ ...s, matchIndex: moveMatch(s.matchIndex, matches.length, direction) })),
    [matches.length],
  );
  useEffect(() => {
    if (!sessionId) return;
    const onKey = (e: KeyboardEvent) => {
      const action = searchKeyAction(e, search.open);
      if (action === "none") return;
      e.preventDefault();
      if (action === "open") setSearch((s) => ({ ...s, open: true }));
      else if (action === "close") setSearch(closedSearch);
      else moveSearch(action === "next" ? 1 : -1);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [sessionId, search.open, moveSearch]);

  const loadEarlier = async () => {
    if (!sessionId) return;
    const previous = limit;
    const next = limit + MESSAGE_PAGE;
    setLoadingEarlier(true);
    setLimit(next);
    try {
      await qc.fetchQuery(messagesQuery(c, sessionId, next));
    } catch (err) {
      setLimit(previous);
      toast.error(err instanceof Error ? err.message : String(err));
    } finally {
      setLoadingEarlier(false);
    }
  };

  const onEdit = (m: MessageWithParts) => {
    const text = editableText(m, commandDisplay(m));
    if (text === null) {
      showNotice({ title: TEXT.notEditable, tone: "warning" });
      return;
    }
    interfaceStore().getState().setComposerText(text);
    focusPrompt();
    showNotice({ title: TEXT.restored, tone: "success" });
  };

  const family = useMemo(() => (sessionId ? sessionFamily(sessionId, sessions.data ?? []) : new Set<string>()), [sessionId, sessions.data]);
  const permission = sessionId ? firstForFamily(permissions.data, family) : null;
  const question = sessionId && !permission ? firstForFamily(questions.data, family) : null;

  const title = headerTitle({ sessionId, loading: loading && messages.length === 0, title: session?.title });
  const commandList = commands.data ?? [];
  const counts = {
    skills: distinctCount(commandList.filter((x) => x.source === "skill").map((x) => x.name)),
    mcp: distinctCount(commandList.filter((x) => x.source === "mcp").map((x) => x.name)),
    agents: distinctCount((agents.data ?? []).map((a) => a.name)),
  };

  // Same paths, same list: the composer then skips the frames in which only streamed text changed.
  const recentKey = recentFiles(messages).join("\0");
  const recent = useMemo(() => (recentKey ? recentKey.split("\0") : []), [recentKey]);
  const composer = (
    <Composer
      key={`${connection?.workspace.id ?? ""}:${sessionId ?? ""}`}
      connection={connection}
      sessionId={sessionId}
      recentFiles={recent}
      actions={actions}
    />
  );

  let body: React.ReactNode;
  if (sessionId && !connected) {
    body = <p className="mx-auto w-full max-w-3xl flex-1 px-4 py-4 text-sm text-[var(--muted)]">{TEXT.disconnected}</p>;
  } else if (sessionId && loading && messages.length === 0) {
    body = (
      <div className="flex flex-1 items-center justify-center" aria-busy="true">
        {slowLoad ? <p className="text-sm text-[var(--muted)]">{TEXT.syncing}</p> : null}
      </div>
    );
  } else if (!sessionId && messages.length === 0) {
    body = (
      <div className="min-h-0 flex-1 overflow-y-auto">
        <EmptyState connection={connection} onOpen={openSession} />
      </div>
    );
  } else {
    body = (
      <div className="flex min-h-0 w-full flex-1 flex-col pt-4" hidden={blank}>
        {canLoadEarlier(all.length, limit, search.open ? search.query : "") ? (
          <button type="button" className="btn mx-auto mb-3 shrink-0" disabled={loadingEarlier} onClick={() => void loadEarlier()}>
            {TEXT.earlier}
          </button>
        ) : null}
        {sessionId && !blank ? (
          <Suspense fallback={null}>
            <MessageList
              sessionId={sessionId}
              messages={messages}
              running={running}
              settled={settled}
              questionCardShown={question !== null}
              search={
                search.open && search.query.trim()
                  ? { query: search.query, matchIds: new Set(matches), currentId: currentMatch }
                  : undefined
              }
              onResend={(m) => void actions.resend(sessionId, m)}
              onRegenerate={(m) => void actions.regenerate(sessionId, m)}
              onEdit={onEdit}
              onOpenSession={openSession}
              commandDisplay={commandDisplay}
            />
          </Suspense>
        ) : null}
      </div>
    );
  }

  return (
    // The transcript scrolls on its own between the header and the dock, so it always ends above the dock.
    <div className="flex h-full min-h-0 flex-col">
      <SessionHeader
        title={title}
        counts={connected ? counts : undefined}
        onSearch={sessionId ? () => setSearch((s) => ({ ...s, open: true })) : undefined}
      />
      {search.open && sessionId ? (
        <SearchBar
          query={search.query}
          matchIndex={search.matchIndex}
          count={matches.length}
          onQuery={(query) => setSearch({ open: true, query, matchIndex: 0 })}
          onMove={moveSearch}
          onClose={() => setSearch(closedSearch)}
        />
      ) : null}
      {body}
      <div className="mx-auto w-full max-w-3xl shrink-0 space-y-2 bg-[var(--bg)] p-4 pt-2">
        {/* Panel, cards and notices share a bounded area, so a short window keeps room for the transcript. */}
        <div className="max-h-[38vh] space-y-2 overflow-y-auto empty:hidden">
          {sessionId && !blank ? (
            <Suspense fallback={null}>
              <TodoPanel messages={messages} cached={todos.data ?? []} />
            </Suspense>
          ) : null}
          {permission ? (
            <PermissionCard
              permission={permission}
              busy={actions.interruptionBusy}
              onReply={(id, reply) => actions.answerPermission(id, reply)}
            />
          ) : null}
          {question ? (
            <QuestionCard
              request={question}
              busy={actions.interruptionBusy}
              onAnswer={(id, answers) => actions.answerQuestion(id, answers)}
              onDismiss={(id) => actions.dismissQuestion(id)}
            />
          ) : null}
          <EngineDownNotice connection={connection} />
          <EngineMissingNotice />
          <RetryNotice sessionId={sessionId} />
        </div>
        {composer}
      </div>
    </div>
  );
}

function EmptyState({ connection, onOpen }: { connection: EngineConnection | null; onOpen: (id: string) => void }) {
  const name = useAccountName();
  const qc = useQueryClient();
  const actions = useChatActions();
  const [blueprint, setBlueprint] = useState<Blueprint | null>(null);
  const [preparing, setPreparing] = useState(false);
  const workspaceKey = connection ? `${connection.workspace.id}\u0000${connection.baseUrl}` : "";

  const prepare = useCallback(
    async (quiet: boolean): Promise<string | null> => {
      const conn = connection;
      if (!conn) return null;
      setPreparing(true);
      try {
        const result = await prepareTemplates(conn, qc);
        if (!quiet) toast.success(result.message);
        if (result.openSessionId) onOpen(result.openSessionId);
        setBlueprint(await loadBlueprint(conn, qc).catch(() => null));
        return result.openSessionId;
      } catch (err) {
        if (!quiet) toast.error(err instanceof Error ? err.message : String(err));
        return null;
      } finally {
        setPreparing(false);
      }
    },
    [connection, qc, onOpen],
  );

  useEffect(() => {
    const conn = connection;
    if (!conn) return;
    let live = true;
    void loadBlueprint(conn, qc)
      .then((b) => {
        if (!live || !b) return;
        setBlueprint(b);
        if (needsFirstLoadPrepare(b) && claimFirstLoad(conn)) void prepare(true);
      })
      .catch(() => {});
    return () => {
      live = false;
      setBlueprint(null);
    };
    // The blueprint belongs to the workspace and server, not to each new connection object.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [workspaceKey, qc]);

  const runStarter = async (starter: Starter) => {
    const store = interfaceStore().getState();
    if (starter.kind === "prompt" || (!starter.kind && starter.prompt)) {
      if (!starter.prompt) return void showNotice({ title: BLUEPRINT_TEXT.noPrompt, tone: "warning" });
      store.setComposerText(starter.prompt);
      focusPrompt();
      return;
    }
    if (starter.kind === "session") {
      if (!connection) return void toast.error(BLUEPRINT_TEXT.noWorkspace);
      carryIntoNextSession(starter.prompt ?? "");
      if (!(await actions.createSession())) takeCarriedText();
      return;
    }
    if (starter.action === "connect-openai") return void toast.info(BLUEPRINT_TEXT.connectOpenai);
    const template = blueprint ? starterTemplate(blueprint) : null;
    const existing = template && blueprint?.materialized.items.find((i) => i.templateId === template.id);
    if (existing) return onOpen(existing.sessionId);
    const opened = template ? await prepare(true) : null;
    if (!opened) toast.error(BLUEPRINT_TEXT.cannotPrepare);
  };

  const empty = blueprint?.emptyState;
  return (
    <div className="mx-auto mt-[18vh] w-full max-w-2xl flex-1 px-4 text-center">
      <h2 className="text-2xl font-semibold">{empty?.title || greeting(name)}</h2>
      <p className="mt-2 text-sm text-[var(--muted)]">{empty?.body || TEXT.subtitle}</p>
      <p className="mt-1 text-xs text-[var(--muted)]">{TEXT.hint}</p>
      {empty && empty.starters.length > 0 ? (
        <div className="mt-4 grid gap-2 sm:grid-cols-2">
          {empty.starters.map((s) => (
            <button key={s.id} type="button" className="btn text-left" onClick={() => void runStarter(s)}>
              <span className="block font-medium">{s.title || s.id}</span>
              {s.description ? <span className="block text-xs text-[var(--muted)]">{s.description}</span> : null}
            </button>
          ))}
        </div>
      ) : null}
      {blueprint && blueprint.sessions.length > 0 ? (
        <TemplatePanel blueprint={blueprint} busy={preparing} onPrepare={() => void prepare(false)} />
      ) : null}
    </div>
  );
}
