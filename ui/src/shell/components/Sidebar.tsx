import { useNavigate } from "@tanstack/react-router";
import { useContext } from "react";
import { useStore } from "zustand";
import { useInterface } from "../../core/store/appStore";
import type { ThemeMode } from "../../core/prefs";
import { useEngineConnection } from "../../core/useEngineConnection";
import { paletteStore } from "./paletteState";
import { requestComposerFocus } from "../../core/composerFocus";
import { sidebarStore, toggleSidebar } from "./sidebarState";
import { SidebarWorkspacesSlot } from "./sidebarSlot";
import { UserMenu } from "./UserMenu";

const THEMES: [ThemeMode, string][] = [
  ["light", "浅色"],
  ["dark", "深色"],
  ["system", "跟随系统"],
];

function NavButton(props: { label: string; icon: string; disabled?: boolean; title?: string; onClick: () => void }) {
  const open = useStore(sidebarStore, (s) => s.open);
  return (
    <button className="nav-item" disabled={props.disabled} title={props.title ?? props.label} onClick={props.onClick}>
      <span aria-hidden className="w-5 text-center">
        {props.icon}
      </span>
      {open ? <span className="truncate">{props.label}</span> : null}
    </button>
  );
}

export function Sidebar() {
  const open = useStore(sidebarStore, (s) => s.open);
  const navigate = useNavigate();
  const connection = useEngineConnection();
  const workspaceList = useContext(SidebarWorkspacesSlot);
  const selectedId = useInterface((s) => s.selectedWorkspaceId);
  const themeMode = useInterface((s) => s.themeMode);
  const setThemeMode = useInterface((s) => s.setThemeMode);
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
          onClick={() => {
            requestComposerFocus();
            void navigate({ to: "/session" });
          }}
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
      {open ? <div className="mt-3 min-h-0 flex-1 overflow-y-auto px-2">{workspaceList}</div> : <div className="flex-1" />}
      <div className="border-t border-[var(--border)] p-2">
        {open ? (
          <div className="flex flex-col gap-1">
            <UserMenu />
            <NavButton label="设置" icon="⚙" onClick={() => void navigate({ to: "/settings/$section", params: { section: "general" } })} />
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
          <NavButton label="设置" icon="⚙" onClick={() => void navigate({ to: "/settings/$section", params: { section: "general" } })} />
        )}
      </div>
    </aside>
  );
}
