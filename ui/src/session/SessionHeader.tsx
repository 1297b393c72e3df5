import { toggleSidebar } from "../shell/components/sidebarState";

export function SessionHeader({ title }: { title: string }) {
  return (
    <header className="sticky top-0 z-10 flex h-12 items-center gap-2 border-b border-[var(--border)] bg-[var(--bg)]/90 px-3 backdrop-blur">
      <button className="icon-btn" aria-label="切换侧边栏" onClick={toggleSidebar}>
        ☰
      </button>
      <h1 className="truncate text-sm font-semibold">{title}</h1>
    </header>
  );
}
