// Where the to-do panel takes its list from, and how item statuses group.
import { normalizeTodos, todosOfToolPart } from "../api/todos";
import type { MessageWithParts, TodoItem } from "../contracts";

export type TodoGroup = "done" | "active" | "cancelled" | "pending";

export function todoGroup(status: string): TodoGroup {
  const s = status.trim().toLowerCase();
  if (s === "completed" || s === "done" || s === "success") return "done";
  if (s === "in_progress" || s === "in-progress" || s === "running" || s === "active") return "active";
  if (s === "cancelled" || s === "canceled" || s === "skipped") return "cancelled";
  return "pending";
}

/** Items with text: the panel has nothing to show for an empty one. */
function shownTodos(list: unknown): TodoItem[] {
  return normalizeTodos(list).filter((item) => item.content !== "");
}

/** The latest to-do list in the shown messages, else the session's cached list. */
export function panelTodos(messages: MessageWithParts[], cached: TodoItem[]): TodoItem[] {
  for (let m = messages.length - 1; m >= 0; m--) {
    const parts = messages[m].parts;
    for (let p = parts.length - 1; p >= 0; p--) {
      const list = todosOfToolPart(parts[p]);
      if (list) return shownTodos(list);
    }
  }
  return shownTodos(cached);
}

export interface TodoSummary {
  done: number;
  total: number;
  allDone: boolean;
  groups: Record<TodoGroup, TodoItem[]>;
}

export function summarizeTodos(items: TodoItem[]): TodoSummary {
  const groups: Record<TodoGroup, TodoItem[]> = { active: [], pending: [], done: [], cancelled: [] };
  for (const item of items) groups[todoGroup(item.status)].push(item);
  const done = groups.done.length;
  return { done, total: items.length, allDone: items.length > 0 && done === items.length, groups };
}
