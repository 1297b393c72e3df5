import { useEffect, useRef } from "react";
import { searchCounter, searchFieldKey } from "./search";

export function SearchBar({
  query,
  matchIndex,
  count,
  onQuery,
  onMove,
  onClose,
}: {
  query: string;
  matchIndex: number;
  count: number;
  onQuery: (query: string) => void;
  onMove: (direction: 1 | -1) => void;
  onClose: () => void;
}) {
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  return (
    <div role="search" className="flex items-center gap-2 border-b border-[var(--border)] bg-[var(--panel)] px-3 py-1.5">
      <input
        ref={field}
        className="input flex-1"
        aria-label="搜索会话内容"
        placeholder="搜索会话内容"
        value={query}
        onChange={(e) => onQuery(e.target.value)}
        onKeyDown={(e) => {
          const action = searchFieldKey(e.nativeEvent);
          if (action === "none") return;
          e.preventDefault();
          if (action === "close") onClose();
          else onMove(action === "next" ? 1 : -1);
        }}
      />
      <span className="min-w-16 text-center text-xs text-[var(--muted)]" aria-live="polite">
        {searchCounter(query, matchIndex, count)}
      </span>
      <button type="button" className="icon-btn" aria-label="上一个匹配" disabled={count === 0} onClick={() => onMove(-1)}>
        <span aria-hidden>↑</span>
      </button>
      <button type="button" className="icon-btn" aria-label="下一个匹配" disabled={count === 0} onClick={() => onMove(1)}>
        <span aria-hidden>↓</span>
      </button>
      <button type="button" className="icon-btn" aria-label="关闭搜索" onClick={onClose}>
        <span aria-hidden>✕</span>
      </button>
    </div>
  );
}
