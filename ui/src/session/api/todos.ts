// To-do items as the engine reports them: through its list, its events or a todowrite tool part.
import type { TodoItem } from "../contracts";

const text = (value: unknown): string => (typeof value === "string" ? value.trim() : "");

/**
 * The engine's to-do items in one shape, whatever the tool that wrote them called their members.
 * Items without text are kept (the cache holds what the engine said); entries that are not
 * objects are skipped but still count for the index in generated ids.
 */
export function normalizeTodos(list: unknown): TodoItem[] {
  if (!Array.isArray(list)) return [];
  const out: TodoItem[] = [];
  list.forEach((raw, index) => {
    if (!raw || typeof raw !== "object") return;
    const item = raw as Record<string, unknown>;
    const content = text(item.content) || text(item.title) || text(item.text);
    const status = text(item.status) || "pending";
    const priority = text(item.priority) || "normal";
    const id = text(item.id) || `todo-${index}-${status}-${priority}-${content.slice(0, 32) || "item"}`;
    out.push({ id, content, status, priority });
  });
  return out;
}

/** A list itself, an object with a `todos` list, or either as JSON text. */
function listIn(value: unknown): unknown[] | null {
  let v = value;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  if (Array.isArray(v)) return v as unknown[];
  const todos = v && typeof v === "object" ? (v as { todos?: unknown }).todos : undefined;
  return Array.isArray(todos) ? (todos as unknown[]) : null;
}

/** The raw list a todowrite tool part carries: its input, else its state metadata, part metadata or output. */
export function todosOfToolPart(part: unknown): unknown[] | null {
  const p = part as { type?: unknown; tool?: unknown; metadata?: unknown; state?: Record<string, unknown> } | null;
  if (p?.type !== "tool" || typeof p.tool !== "string" || p.tool.toLowerCase() !== "todowrite") return null;
  const state = p.state ?? {};
  return listIn(state.input) ?? listIn(state.metadata) ?? listIn(p.metadata) ?? listIn(state.output);
}
