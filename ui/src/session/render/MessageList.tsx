import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useLayoutEffect, useMemo, useRef } from "react";
import { isDesktop } from "../../bridge/install";
import { openPath } from "../../native/shell";
import { createPlatform } from "../../core/platform";
import { toast } from "../../core/toasts";
import type { MessageWithParts } from "../contracts";
import { RenderEnvContext, type RenderEnv } from "./env";
import { buildListLayout, type Row } from "./layout";
import { openLocalReference } from "./localRefs";
import { warmMarkdown } from "./markdown/render";
import { MessageRow } from "./MessageRow";
import type { ActionHandlers } from "./parts/MessageActions";

export { TodoPanel, type TodoPanelProps } from "./TodoPanel";

export interface MessageListProps {
  sessionId: string;
  messages: MessageWithParts[];
  /** The composer follows a run of this session. */
  running: boolean;
  /** A question card is shown: question tool parts of the streaming message are hidden. */
  questionCardShown: boolean;
  /** The engine reports no run for this session (see the layout's option). */
  settled?: boolean;
  /** In-session search: matched message ids, the current one, and the query to mark in text. */
  search?: { query: string; matchIds: Set<string>; currentId: string | null };
  onResend?: (message: MessageWithParts) => void;
  onRegenerate?: (message: MessageWithParts) => void;
  onEdit?: (message: MessageWithParts) => void;
  onOpenSession?: (sessionId: string) => void;
  /** Slash-command display of a user message, when it came from a command. */
  commandDisplay?: (message: MessageWithParts) => string | null;
  /** Root of the workspace: relative local paths in messages open under it. */
  workspaceRoot?: string | null;
  /** Opens a web link; the shell's opener by default. */
  onOpenLink?: (url: string) => void;
}

let warmed = false;

/** Warms the markdown path once per page, when the page is idle. */
function warmOnce() {
  if (warmed) return;
  warmed = true;
  const run = () => {
    try {
      warmMarkdown();
    } catch {
      // only a warm-up
    }
  };
  if (typeof requestIdleCallback === "function") requestIdleCallback(run, { timeout: 3000 });
  else setTimeout(run, 200);
}

/** Rows stay at the end while the person is within this many pixels of it. */
const STICK_PX = 64;

function rowMessageIds(row: Row): string[] {
  if (row.kind === "message") return [row.message.info.id];
  if (row.kind === "cluster") return row.messages.map((m) => m.info.id);
  return [];
}

function lastUserMessageId(messages: MessageWithParts[]): string | null {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].info.role === "user") return messages[i].info.id;
  return null;
}

/** The transcript: a virtualised log that follows the end while a reply streams. */
export function MessageList(props: MessageListProps) {
  const { messages, running, questionCardShown, search, sessionId, workspaceRoot = null, settled = false } = props;
  const layout = useMemo(
    () => buildListLayout(messages, running, { showReasoning: true, questionCardShown, settled }),
    [messages, running, questionCardShown, settled],
  );
  const rows = layout.rows;

  const latest = useRef(props);
  useLayoutEffect(() => {
    latest.current = props;
  });
  const canResend = !!props.onResend;
  const canRegenerate = !!props.onRegenerate;
  const canEdit = !!props.onEdit;
  const handlers = useMemo<ActionHandlers>(
    () => ({
      resend: canResend ? (m) => latest.current.onResend?.(m) : undefined,
      regenerate: canRegenerate ? (m) => latest.current.onRegenerate?.(m) : undefined,
      edit: canEdit ? (m) => latest.current.onEdit?.(m) : undefined,
    }),
    [canResend, canRegenerate, canEdit],
  );
  const canOpenSession = !!props.onOpenSession;
  const env = useMemo<RenderEnv>(() => {
    const platform = createPlatform();
    return {
      workspaceRoot,
      openLink: (url) => (latest.current.onOpenLink ?? platform.openLink)(url),
      openLocalPath: (path) =>
        void openLocalReference(path, workspaceRoot, { desktop: isDesktop(), open: openPath, notify: (m) => toast.error(m) }),
      openSession: canOpenSession ? (id) => latest.current.onOpenSession?.(id) : undefined,
    };
  }, [workspaceRoot, canOpenSession]);

  useEffect(warmOnce, []);

  const scrollRef = useRef<HTMLDivElement>(null);
  // Whether the view follows the end; only the person scrolling up turns it off.
  const atEnd = useRef(true);
  const lastTop = useRef(0);
  // eslint-disable-next-line react-hooks/incompatible-library -- the virtualiser is read during render by design
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => 96,
    overscan: 6,
    getItemKey: (i) => rows[i]?.key ?? i,
    initialRect: { width: 760, height: 800 },
  });
  const total = virtualizer.getTotalSize();
  const currentId = search?.currentId ?? null;
  const searchQuery = search?.query ?? "";
  const searching = useRef(false);
  const shownRows = useRef(rows);
  useLayoutEffect(() => {
    searching.current = currentId !== null;
    shownRows.current = rows;
  });

  const lastMine = lastUserMessageId(messages);
  const seenMine = useRef<string | null | undefined>(undefined);
  useLayoutEffect(() => {
    atEnd.current = true;
    seenMine.current = undefined;
  }, [sessionId]);
  // The person's own new message always comes into view, wherever they had scrolled.
  useLayoutEffect(() => {
    if (seenMine.current !== undefined && lastMine !== null && lastMine !== seenMine.current) atEnd.current = true;
    seenMine.current = lastMine;
  }, [lastMine]);
  useLayoutEffect(() => {
    if (!atEnd.current || currentId || rows.length === 0) return;
    const el = scrollRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [total, rows.length, sessionId, currentId, lastMine]);
  // The log shrinks when a card or the to-do panel appears below it: keep its end in view.
  useEffect(() => {
    const el = scrollRef.current;
    if (!el || typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(() => {
      if (atEnd.current && !searching.current) el.scrollTop = el.scrollHeight;
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    if (!currentId) return;
    const index = shownRows.current.findIndex((r) => rowMessageIds(r).includes(currentId));
    if (index < 0) return;
    const markIn = () => scrollRef.current?.querySelector<HTMLElement>(`[data-index="${index}"] mark`) ?? null;
    if (!markIn()) virtualizer.scrollToIndex(index, { align: "center" });
    // A long message is taller than the view: once the row is drawn and the list has settled, bring the
    // marked hit itself to the middle.
    let frames = 0;
    let handle = 0;
    let lastSeen = -1;
    const reveal = () => {
      const el = scrollRef.current;
      const mark = markIn();
      if (el && mark && el.scrollTop === lastSeen) {
        const view = el.getBoundingClientRect();
        const box = mark.getBoundingClientRect();
        el.scrollTop += box.top - view.top - (view.height - box.height) / 2;
        return;
      }
      lastSeen = el?.scrollTop ?? -1;
      if (++frames < 60) handle = requestAnimationFrame(reveal);
    };
    handle = requestAnimationFrame(reveal);
    return () => cancelAnimationFrame(handle);
  }, [currentId, searchQuery, virtualizer]);

  const onScroll = () => {
    const el = scrollRef.current;
    if (!el) return;
    const top = el.scrollTop;
    if (el.scrollHeight - top - el.clientHeight <= STICK_PX) atEnd.current = true;
    else if (top < lastTop.current) atEnd.current = false;
    lastTop.current = top;
  };

  const query = search?.query.trim() ?? "";
  return (
    <RenderEnvContext.Provider value={env}>
      <div
        ref={scrollRef}
        role="log"
        aria-live="polite"
        aria-label="对话消息"
        className="min-h-0 flex-1 overflow-y-auto"
        onScroll={onScroll}
      >
        <div className="relative mx-auto w-full max-w-3xl px-4" style={{ height: total }}>
          {virtualizer.getVirtualItems().map((item) => {
            const row = rows[item.index];
            const ids = rowMessageIds(row);
            const matched = !!query && ids.some((id) => search?.matchIds.has(id));
            const current = !!currentId && ids.includes(currentId);
            const single =
              row.kind === "message" ? row.message : row.kind === "cluster" && row.messages.length === 1 ? row.messages[0] : null;
            const command = single?.info.role === "user" ? (props.commandDisplay?.(single) ?? null) : null;
            return (
              <div
                key={item.key}
                data-index={item.index}
                ref={virtualizer.measureElement}
                className="absolute top-0 left-0 w-full px-4"
                style={{ transform: `translateY(${item.start}px)` }}
              >
                <MessageRow
                  row={row}
                  running={running}
                  query={matched ? query : ""}
                  matched={matched}
                  current={current}
                  handlers={handlers}
                  command={command}
                />
              </div>
            );
          })}
        </div>
      </div>
    </RenderEnvContext.Provider>
  );
}
