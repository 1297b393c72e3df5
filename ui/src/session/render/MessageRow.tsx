import type { Part } from "@opencode-ai/sdk/v2/client";
import { memo, useMemo } from "react";
import { isShownPart } from "../../core/shownText";
import type { MessageWithParts } from "../contracts";
import { offersActions } from "./actions";
import { messageBlocks, type Row } from "./layout";
import { Spinner } from "./parts/Collapsible";
import { MessageActions, type ActionHandlers } from "./parts/MessageActions";
import { SinglePart, StepGroup } from "./parts/Steps";
import { AssistantText, PlainText } from "./parts/TextBlock";
import { ToolChunk } from "./parts/ToolLine";

/** Under an answer whose shown words the engine lost (it stopped mid-answer). */
export const INTERRUPTED = "回复已中断，以上是中断前已显示的内容。";

export interface RowProps {
  row: Row;
  running: boolean;
  query: string;
  matched: boolean;
  current: boolean;
  handlers: ActionHandlers;
  /** Slash-command display of a single user message, shown instead of its text. */
  command: string | null;
}

function Blocks({
  parts,
  user,
  completed,
  streaming,
  messageId,
  query,
}: {
  parts: Part[];
  user: boolean;
  completed: boolean;
  streaming: boolean;
  messageId: string;
  query: string;
}) {
  const blocks = useMemo(() => messageBlocks(parts), [parts]);
  return (
    <>
      {blocks.map((block) => {
        if (block.kind === "text") {
          return user ? (
            <PlainText key={block.key} text={block.text} query={query} />
          ) : (
            <AssistantText
              key={block.key}
              sourceKey={`${messageId}:text:${block.key}`}
              text={block.text}
              // A text part the engine has ended is shown whole at once, before the message itself completes.
              streaming={streaming && !block.parts.every((p) => p.time?.end)}
              query={query}
            />
          );
        }
        if (block.kind === "steps")
          return <StepGroup key={block.key} parts={block.parts} completed={completed} streaming={streaming} query={query} />;
        return <SinglePart key={block.key} part={block.part} />;
      })}
    </>
  );
}

function completedOf(message: MessageWithParts): boolean {
  return message.info.role === "user" || !!message.info.time?.completed;
}

function MessageView({ row, running, query, matched, current, handlers, command: commandText }: RowProps) {
  if (row.kind === "footer") {
    return (
      <div className="space-y-1 px-1 py-1">
        {row.tools.map((tool) => (
          <ToolChunk key={tool.id} parts={[tool]} />
        ))}
        {row.status ? (
          <div role="status" className="flex items-center gap-2 px-1 text-[13px] text-[var(--muted)]">
            <Spinner />
            <span>{row.status}</span>
          </div>
        ) : null}
      </div>
    );
  }
  const messages = row.kind === "message" ? [row.message] : row.messages;
  const first = messages[0];
  const user = first.info.role === "user";
  const single = row.kind === "message" ? row.message : messages.length === 1 ? first : null;
  const command = single && user ? commandText : null;
  const actions = single && offersActions(single, command);
  const completed = messages.every(completedOf);
  const outline = current ? "ring-2 ring-[var(--accent)]" : matched ? "ring-1 ring-[var(--accent)]/50" : "";
  return (
    <article
      aria-label={user ? "你的消息" : "Lanterna 的回复"}
      data-message-id={first.info.id}
      aria-current={current ? "true" : undefined}
      className={`group flex flex-col gap-1.5 rounded-lg py-2 ${user ? "items-end" : ""} ${outline}`}
    >
      <div className={user ? "max-w-[85%] space-y-1.5 rounded-2xl bg-[var(--hover)] px-3.5 py-2" : "w-full min-w-0 space-y-2"}>
        {command ? <div className="font-mono text-sm">{command}</div> : null}
        {command ? null : (
          <Blocks parts={row.parts} user={user} completed={completed} streaming={row.streaming} messageId={first.info.id} query={query} />
        )}
        {!user && !row.streaming && row.parts.some(isShownPart) ? (
          <p role="note" className="text-xs text-amber-700 dark:text-amber-300">
            {INTERRUPTED}
          </p>
        ) : null}
      </div>
      {actions && single && !row.streaming ? (
        <MessageActions message={single} command={command} running={running} handlers={handlers} />
      ) : null}
    </article>
  );
}

function sameItems<T>(a: readonly T[], b: readonly T[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** A row re-renders only when its own messages or parts changed, or its search state did. */
export function sameRow(a: RowProps, b: RowProps): boolean {
  if (a.running !== b.running || a.matched !== b.matched || a.current !== b.current) return false;
  if (a.handlers !== b.handlers || a.command !== b.command) return false;
  if ((a.matched || b.matched) && a.query !== b.query) return false;
  const x = a.row;
  const y = b.row;
  if (x.kind !== y.kind || x.key !== y.key) return false;
  if (x.kind === "footer" || y.kind === "footer")
    return x.kind === "footer" && y.kind === "footer" && x.status === y.status && sameItems(x.tools, y.tools);
  if (x.streaming !== y.streaming || !sameItems(x.parts, y.parts)) return false;
  const mx = x.kind === "message" ? [x.message] : x.messages;
  const my = y.kind === "message" ? [y.message] : y.messages;
  return sameItems(
    mx.map((m) => m.info),
    my.map((m) => m.info),
  );
}

export const MessageRow = memo(MessageView, sameRow);
