// Where the to-do panel takes its list from, and how item statuses group.
import type { ToolPart } from "@opencode-ai/sdk/v2/client";
import type { MessageWithParts, TodoItem } from "../contracts";

export type TodoGroup = "done" | "active" | "cancelled" | "pending";

export function todoGroup(status: string): TodoGroup {
  const s = status.trim().toLowerCase();
  if (s === "completed" || s === "done" || s === "success") return "done";
  if (s === "in_progress" || s === "in-progress" || s === "running" || s === "active") return "active";
  if (s === "cancelled" || s === "canceled" || s === "skipped") return "cancelled";
  return "pending";
}

function str(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

/** Items with text, in the cache's shape; empty items are dropped. */
export function normalizeTodos(list: unknown[]): TodoItem[] {
  const items: TodoItem[] = [];
  list.forEach((raw, index) => {
    if (!raw || typeof raw !== "object") return;
    const item = raw as Record<string, unknown>;
    const content = str(item.content) || str(item.title) || str(item.text);
    if (!content) return;
    const status = str(item.status) || "pending";
    const priority = str(item.priority) || "normal";
    const id = str(item.id) || `todo-${index}-${status}-${priority}-${content.slice(0, 32)}`;
    items.push({ id, content, status, priority });
  });
  return items;
}

function listOf(value: unknown): unknown[] | null {
  if (Array.isArray(value)) return value as unknown[];
  const todos = value && typeof value === "object" ? (value as { todos?: unknown }).todos : undefined;
  if (Array.isArray(todos)) return todos as unknown[];
  return null;
}

/** The list a to-do writing tool carries: its input, else its state metadata, part metadata, or JSON output. */
export function todosFromTool(part: ToolPart): unknown[] | null {
  const state = part.state as { input?: Record<string, unknown>; metadata?: Record<string, unknown>; output?: unknown };
  const fromInput = listOf(state?.input?.todos);
  if (fromInput) return fromInput;
  const fromState = listOf(state?.metadata?.todos);
  if (fromState) return fromState;
  const fromPart = listOf(part.metadata?.todos);
  if (fromPart) return fromPart;
  if (typeof state?.output === "string" && state.output.trim()) {
    try {
      return listOf(JSON.parse(state.output));
    } catch {
      return null;
    }
  }
  return null;
}

/** The latest to-do list in the shown messages, else the session's cached list. */
export function panelTodos(messages: MessageWithParts[], cached: TodoItem[]): TodoItem[] {
  for (let m = messages.length - 1; m >= 0; m--) {
    const parts = messages[m].parts;
    for (let p = parts.length - 1; p >= 0; p--) {
      const part = parts[p];
      if (part.type !== "tool" || (part.tool ?? "").toLowerCase() !== "todowrite") continue;
      const list = todosFromTool(part);
      if (list) return normalizeTodos(list);
    }
  }
  return normalizeTodos(cached);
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
