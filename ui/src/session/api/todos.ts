import type { TodoItem } from "../contracts";

const text = (value: unknown): string => (typeof value === "string" ? value.trim() : "");

/** The engine's to-do items in one shape, whatever the tool that wrote them called their members. */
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
