import { toggleSidebar } from "../shell/components/sidebarState";

export interface HeaderCounts {
  skills: number;
  mcp: number;
  agents: number;
}

export function SessionHeader({
  title,
  counts,
  onSearch,
}: {
  title: string;
  counts?: HeaderCounts;
  /** Shown for an open session. */
  onSearch?: () => void;
}) {
  return (
    <header className="sticky top-0 z-10 flex h-12 shrink-0 items-center gap-2 border-b border-[var(--border)] bg-[var(--bg)]/90 px-3 backdrop-blur">
      <button className="icon-btn" aria-label="切换侧边栏" onClick={toggleSidebar}>
        ☰
      </button>
      <h1 className="min-w-0 flex-1 truncate text-sm font-semibold">{title}</h1>
      {counts ? (
        <ul aria-label="工作区能力" className="hidden items-center gap-1 text-xs text-[var(--muted)] sm:flex">
          <li className="chip">Skills {counts.skills}</li>
          <li className="chip">MCP {counts.mcp}</li>
          <li className="chip">Agents {counts.agents}</li>
        </ul>
      ) : null}
      {onSearch ? (
        <button className="icon-btn" aria-label="在会话中搜索" onClick={onSearch}>
          <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.75" aria-hidden>
            <circle cx="11" cy="11" r="7" />
            <path d="m20 20-3.5-3.5" />
          </svg>
        </button>
      ) : null}
    </header>
  );
}
