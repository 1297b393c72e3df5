// To-do items as the engine reports them (through its list, its events or a todowrite tool).
import type { TodoItem } from "../contracts";

const text = (v: unknown): string => (typeof v === "string" ? v.trim() : "");

export function normalizeTodos(items: unknown): TodoItem[] {
  if (!Array.isArray(items)) return [];
  return items.map((raw, index) => {
    const item = (typeof raw === "object" && raw !== null ? raw : {}) as Record<string, unknown>;
    const content = text(item.content) || text(item.title) || text(item.text);
    const status = text(item.status) || "pending";
    const priority = text(item.priority) || "normal";
    const id = text(item.id) || `todo-${index}-${status}-${priority}-${content.slice(0, 32) || "item"}`;
    return { id, content, status, priority };
  });
}

function parsed(v: unknown): unknown {
  if (typeof v !== "string") return v;
  try {
    return JSON.parse(v);
  } catch {
    return undefined;
  }
}

function todosIn(v: unknown): unknown[] | null {
  const value = parsed(v);
  if (Array.isArray(value)) return value as unknown[];
  const todos = (value as { todos?: unknown } | null | undefined)?.todos;
  return Array.isArray(todos) ? todos : null;
}

/** The list a todowrite tool part carries: its input, else its state metadata, part metadata or output. */
export function todosOfToolPart(part: unknown): TodoItem[] | null {
  const p = part as { type?: unknown; tool?: unknown; metadata?: unknown; state?: Record<string, unknown> } | null;
  if (p?.type !== "tool" || p.tool !== "todowrite") return null;
  const state = p.state ?? {};
  const list = todosIn(state.input) ?? todosIn(state.metadata) ?? todosIn(p.metadata) ?? todosIn(state.output);
  return list ? normalizeTodos(list) : null;
}
