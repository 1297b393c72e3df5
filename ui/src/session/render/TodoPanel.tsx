import { useMemo, useState } from "react";
import type { TodoItem } from "../contracts";
import type { MessageWithParts } from "../contracts";
import { panelTodos, summarizeTodos, type TodoGroup } from "./todos";

export interface TodoPanelProps {
  messages: MessageWithParts[];
  cached: TodoItem[];
}

const GROUPS: { group: TodoGroup; label: string }[] = [
  { group: "active", label: "进行中" },
  { group: "pending", label: "待办" },
  { group: "done", label: "已完成" },
  { group: "cancelled", label: "已取消" },
];

const MARK: Record<TodoGroup, string> = { active: "◐", pending: "○", done: "●", cancelled: "⊘" };

/** The run's to-do list: open while not every step is done. */
export function TodoPanel({ messages, cached }: TodoPanelProps) {
  const items = useMemo(() => panelTodos(messages, cached), [messages, cached]);
  const summary = useMemo(() => summarizeTodos(items), [items]);
  const [choice, setChoice] = useState<boolean | null>(null);
  if (items.length === 0) return null;
  const open = choice ?? !summary.allDone;
  const heading = `${summary.done} / ${summary.total} steps complete`;
  return (
    <section
      aria-label="待办步骤"
      className="mx-auto w-full max-w-3xl rounded-lg border border-[var(--border)] bg-[var(--panel)] px-3 py-2 text-sm"
    >
      <button
        type="button"
        className="flex w-full items-center justify-between text-left font-medium"
        aria-expanded={open}
        onClick={() => setChoice(!open)}
      >
        <span>{heading}</span>
        <span className="text-xs text-[var(--muted)]">{open ? "收起" : "展开"}</span>
      </button>
      {open ? (
        <div className="mt-2 max-h-[min(14rem,20vh)] space-y-2 overflow-y-auto">
          {GROUPS.map(({ group, label }) =>
            summary.groups[group].length ? (
              <div key={group} role="group" aria-label={label}>
                <div className="text-xs text-[var(--muted)]">{label}</div>
                <ul className="mt-0.5 space-y-0.5">
                  {summary.groups[group].map((item) => (
                    <li
                      key={item.id}
                      className={`flex gap-2 ${group === "done" || group === "cancelled" ? "text-[var(--muted)]" : ""} ${group === "cancelled" ? "line-through" : ""}`}
                    >
                      <span aria-hidden="true">{MARK[group]}</span>
                      <span className="min-w-0 break-words">{item.content}</span>
                    </li>
                  ))}
                </ul>
              </div>
            ) : null,
          )}
        </div>
      ) : null}
    </section>
  );
}
