import type { KeyInput } from "../composer/keys";

export interface SearchState {
  open: boolean;
  query: string;
  matchIndex: number;
}

export const closedSearch: SearchState = { open: false, query: "", matchIndex: 0 };

export type SearchKey = "open" | "next" | "previous" | "close" | "none";

/** Window-level keys: Cmd/Ctrl+F opens, Cmd/Ctrl+G moves (Shift back), Escape closes. */
export function searchKeyAction(e: KeyInput, open: boolean): SearchKey {
  const mod = (e.metaKey || e.ctrlKey) && !e.altKey;
  const key = e.key.toLowerCase();
  if (mod && key === "f") return "open";
  if (!open) return "none";
  if (mod && key === "g") return e.shiftKey ? "previous" : "next";
  if (e.key === "Escape") return "close";
  return "none";
}

/** Enter and Shift+Enter inside the search field. */
export function searchFieldKey(e: KeyInput): SearchKey {
  if (e.key === "Enter") return e.shiftKey ? "previous" : "next";
  if (e.key === "Escape") return "close";
  return "none";
}

export function moveMatch(index: number, count: number, direction: 1 | -1): number {
  if (count === 0) return 0;
  return (((index + direction) % count) + count) % count;
}

export function searchCounter(query: string, matchIndex: number, count: number): string {
  if (!query.trim()) return "输入后搜索";
  if (count === 0) return "无匹配";
  return `${Math.min(matchIndex, count - 1) + 1} / ${count}`;
}
