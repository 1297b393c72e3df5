import { useQuery } from "@tanstack/react-query";
import { Link, useNavigate } from "@tanstack/react-router";
import { useStore } from "zustand";
import type { EngineConnection } from "../../engine/connection";
import { useInterface } from "../appStore";
import type { ThemeMode } from "../prefs";
import { sessionsQuery } from "../queries";
import { shortenText } from "../text";
import { useEngineConnection, useWorkspaces, workspaceLabel } from "../useEngineConnection";
import { paletteStore } from "./paletteState";
import { sidebarStore, toggleSidebar } from "./sidebarState";

const THEMES: [ThemeMode, string][] = [
  ["light", "浅色"],
  ["dark", "深色"],
  ["system", "跟随系统"],
];

function NavButton(props: { label: string; icon: string; disabled?: boolean; title?: string; onClick: () => void }) {
  const open = useStore(sidebarStore, (s) => s.open);
  return (
    <button
      className="nav-item"
      disabled={props.disabled}
      title={props.title ?? props.label}
      onClick={props.onClick}
    >
      <span aria-hidden className="w-5 text-center">
        {props.icon}
      </span>
      {open ? <span className="truncate">{props.label}</span> : null}
    </button>
  );
}

function WorkspaceSessions({ connection }: { connection: EngineConnection }) {
  const sessions = useQuery(sessionsQuery(connection));
  if (sessions.isPending) return <div className="px-3 py-1 text-xs text-[var(--muted)]">加载中…</div>;
  if (sessions.isError) return <div className="px-3 py-1 text-xs text-red-600">{sessions.error.message}</div>;
  return (
    <ul className="ml-2">
      {sessions.data.slice(0, 30).map((s) => (
        <li key={s.id}>
          <Link
            to="/session/$sessionId"
            params={{ sessionId: s.id }}
            className="block truncate rounded px-3 py-1 text-xs hover:bg-[var(--hover)] [&.active]:bg-[var(--hover)]"
          >
            {shortenText(s.title || "会话", 40)}
          </Link>
        </li>
      ))}
    </ul>
  );
}

export function Sidebar() {
  const open = useStore(sidebarStore, (s) => s.open);
  const navigate = useNavigate();
  const workspaces = useWorkspaces();
  const connection = useEngineConnection();
  const selectedId = useInterface((s) => s.selectedWorkspaceId);
  const select = useInterface((s) => s.setSelectedWorkspaceId);
  const themeMode = useInterface((s) => s.themeMode);
  const setThemeMode = useInterface((s) => s.setThemeMode);
  const list = workspaces.data?.workspaces ?? [];
  const currentId = connection?.workspace.id ?? selectedId;

  return (
    <aside
      data-state={open ? "expanded" : "collapsed"}
      className="flex h-full shrink-0 flex-col border-r border-[var(--border)] bg-[var(--sidebar)] transition-[width] duration-150"
      style={{ width: open ? "16rem" : "3rem" }}
    >
      <div className="flex items-center justify-between px-2 pt-3 pb-2">
        {open ? <span className="px-1 text-sm font-semibold">Lanterna</span> : null}
        <button className="icon-btn" aria-label="切换侧边栏" title="切换侧边栏 (⌘B)" onClick={toggleSidebar}>
          ☰
        </button>
      </div>
      <nav className="flex flex-col gap-0.5 px-2">
        <NavButton
          label="新建会话"
          icon="＋"
          disabled={!currentId}
          title={currentId ? "新建会话" : "请先创建或选择工作区"}
          onClick={() => void navigate({ to: "/session" })}
        />
        <NavButton label="搜索" icon="⌕" onClick={() => paletteStore.setState({ open: true, mode: "sessions" })} />
        <NavButton
          label="技能和应用"
          icon="◇"
          onClick={() => void navigate({ to: "/settings/$section", params: { section: "extensions" } })}
        />
        <NavButton
          label="自动化"
          icon="↻"
          onClick={() => void navigate({ to: "/settings/$section", params: { section: "automations" } })}
        />
      </nav>
      {open ? (
        <div className="mt-3 min-h-0 flex-1 overflow-y-auto px-2">
          <div className="px-1 pb-1 text-xs font-medium text-[var(--muted)]">工作区</div>
          {workspaces.isError ? (
            <div className="px-1 text-xs text-red-600">{workspaces.error.message}</div>
          ) : list.length === 0 ? (
            <div className="px-1 text-xs text-[var(--muted)]">还没有工作区</div>
          ) : (
            <ul>
              {list.map((w) => (
                <li key={w.id}>
                  <button
                    className="nav-item w-full"
                    data-selected={w.id === currentId || undefined}
                    onClick={() => select(w.id)}
                    title={w.path || w.baseUrl || ""}
                  >
                    <span className="truncate">{workspaceLabel(w)}</span>
                  </button>
                  {connection && w.id === connection.workspace.id ? <WorkspaceSessions connection={connection} /> : null}
                </li>
              ))}
            </ul>
          )}
        </div>
      ) : (
        <div className="flex-1" />
      )}
      <div className="border-t border-[var(--border)] p-2">
        {open ? (
          <div className="flex flex-col gap-1">
            <div className="px-1 text-sm">未登录</div>
            <NavButton
              label="设置"
              icon="⚙"
              onClick={() => void navigate({ to: "/settings/$section", params: { section: "general" } })}
            />
            <div className="flex gap-1 px-1" role="radiogroup" aria-label="主题">
              {THEMES.map(([mode, label]) => (
                <button
                  key={mode}
                  role="radio"
                  aria-checked={themeMode === mode}
                  className="chip"
                  data-active={themeMode === mode || undefined}
                  onClick={() => setThemeMode(mode)}
                >
                  {label}
                </button>
              ))}
            </div>
          </div>
        ) : (
          <NavButton
            label="设置"
            icon="⚙"
            onClick={() => void navigate({ to: "/settings/$section", params: { section: "general" } })}
          />
        )}
      </div>
    </aside>
  );
}
