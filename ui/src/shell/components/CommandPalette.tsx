import { useQueryClient } from "@tanstack/react-query";
import { useNavigate, useParams } from "@tanstack/react-router";
import type { Session } from "@opencode-ai/sdk/v2/client";
import { useMemo, useState, type KeyboardEvent } from "react";
import { useStore } from "zustand";
import { useInterface } from "../../core/store/appStore";
import { openDialog } from "../../core/dialogs";
import { paletteSessionItems, type PaletteGroup } from "../paletteSessions";
import { firstEnabled, movePaletteSelection } from "../paletteSelection";
import { useWorkspaces, workspaceLabel } from "../../core/useEngineConnection";
import { requestComposerFocus } from "../../core/composerFocus";
import { Modal } from "./Modal";
import { closePalette, paletteStore, type PaletteMode } from "./paletteState";

interface Row {
  key: string;
  label: string;
  detail?: string;
  disabled: boolean;
  run: () => void;
}

interface Action {
  id: string;
  label: string;
  disabled?: boolean;
  run: () => void;
}

function useCachedSessionGroups(enabled: boolean): PaletteGroup[] {
  const queryClient = useQueryClient();
  const workspaces = useWorkspaces();
  return useMemo(() => {
    if (!enabled) return [];
    const names = new Map((workspaces.data?.workspaces ?? []).map((w) => [w.id, workspaceLabel(w)]));
    const groups = new Map<string, PaletteGroup>();
    for (const [key, data] of queryClient.getQueriesData<Session[]>({ queryKey: ["desktop", "sessions"] })) {
      const workspaceId = typeof key[2] === "string" ? key[2] : "";
      if (!Array.isArray(data)) continue;
      const group = groups.get(workspaceId) ?? {
        workspaceId,
        workspaceName: names.get(workspaceId) ?? workspaceId,
        sessions: [],
      };
      for (const s of data) {
        if (group.sessions.some((x) => x.id === s.id)) continue;
        group.sessions.push({ id: s.id, title: s.title, slug: s.slug, updated: s.time?.updated ?? s.time?.created ?? 0 });
      }
      groups.set(workspaceId, group);
    }
    return [...groups.values()];
  }, [enabled, queryClient, workspaces.data]);
}

export function CommandPalette() {
  const { open, mode } = useStore(paletteStore);
  // The body mounts on every opening, so the search text starts empty each time.
  return open ? <PaletteBody mode={mode} /> : null;
}

function PaletteBody({ mode }: { mode: PaletteMode }) {
  const navigate = useNavigate();
  const { sessionId } = useParams({ strict: false });
  const selectedWorkspaceId = useInterface((s) => s.selectedWorkspaceId);
  const workspaces = useWorkspaces();
  const [query, setQuery] = useState("");
  const groups = useCachedSessionGroups(mode === "sessions");
  const hasWorkspace = Boolean(selectedWorkspaceId || workspaces.data?.workspaces.length);

  const go = (fn: () => void) => () => {
    closePalette();
    fn();
  };
  const actions: Action[] = [
    {
      id: "new",
      label: "新建会话",
      disabled: !hasWorkspace,
      run: go(() => {
        requestComposerFocus();
        void navigate({ to: "/session" });
      }),
    },
    {
      id: "rename",
      label: "重命名当前会话",
      disabled: !sessionId,
      run: go(() => sessionId && openDialog("rename-session", sessionId)),
    },
    { id: "compact", label: "压缩会话", disabled: true, run: () => {} },
    {
      id: "search",
      label: "搜索会话",
      // The actions' filter is not a session query.
      run: () => {
        setQuery("");
        paletteStore.setState({ mode: "sessions" });
      },
    },
    {
      id: "model",
      label: "切换模型",
      run: go(() => void navigate({ to: "/settings/$section", params: { section: "general" } })),
    },
    {
      id: "provider",
      label: "连接模型服务",
      run: go(() => void navigate({ to: "/settings/$section", params: { section: "general" }, hash: "providers" })),
    },
  ];
  const q = query.trim().toLowerCase();
  const shownActions = actions.filter((a) => !q || a.label.toLowerCase().includes(q));
  const sessions = mode === "sessions" ? paletteSessionItems(groups, selectedWorkspaceId, query) : [];
  const rows: Row[] =
    mode === "actions"
      ? shownActions.map((a) => ({ key: a.id, label: a.label, disabled: !!a.disabled, run: a.run }))
      : sessions.map((s) => ({
          key: `${s.workspaceId}:${s.id}`,
          label: s.title || "会话",
          detail: s.workspaceName,
          disabled: false,
          run: go(() => void navigate({ to: "/session/$sessionId", params: { sessionId: s.id } })),
        }));
  const enabled = rows.map((r) => !r.disabled);
  // The highlight follows the filter: a new query starts again at the first row that can run.
  const [picked, setPicked] = useState<{ key: string; index: number }>({ key: "", index: -1 });
  const listKey = `${mode}\u0000${q}`;
  const selected = picked.key === listKey && picked.index < rows.length && enabled[picked.index] ? picked.index : firstEnabled(enabled);

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setPicked({ key: listKey, index: movePaletteSelection(selected, enabled, e.key === "ArrowDown" ? 1 : -1) });
    } else if (e.key === "Enter") {
      e.preventDefault();
      const row = selected >= 0 ? rows[selected] : undefined;
      if (row && !row.disabled) row.run();
    }
  };

  const optionId = (i: number) => `palette-option-${i}`;
  return (
    <Modal title={mode === "actions" ? "快捷操作" : "搜索会话"} onClose={closePalette}>
      <input
        autoFocus
        className="input mb-2 w-full"
        role="combobox"
        aria-expanded="true"
        aria-controls="palette-list"
        aria-label={mode === "actions" ? "输入操作…" : "搜索会话…"}
        aria-activedescendant={selected >= 0 ? optionId(selected) : undefined}
        placeholder={mode === "actions" ? "输入操作…" : "搜索会话…"}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <ul id="palette-list" role="listbox" aria-label={mode === "actions" ? "快捷操作" : "搜索会话"} className="max-h-80 overflow-y-auto">
        {rows.map((row, i) => (
          <li
            key={row.key}
            id={optionId(i)}
            role="option"
            aria-selected={i === selected}
            aria-disabled={row.disabled || undefined}
            className={`nav-item w-full cursor-pointer ${i === selected ? "bg-[var(--hover)] ring-1 ring-[var(--accent)]" : ""} ${row.disabled ? "cursor-default opacity-50" : ""}`}
            onMouseMove={() => !row.disabled && i !== selected && setPicked({ key: listKey, index: i })}
            onClick={() => !row.disabled && row.run()}
          >
            <span className="truncate">{row.label}</span>
            {row.detail ? <span className="ml-auto shrink-0 text-xs text-[var(--muted)]">{row.detail}</span> : null}
          </li>
        ))}
        {mode === "sessions" && sessions.length === 0 ? <li className="px-2 py-1 text-sm text-[var(--muted)]">没有匹配的会话</li> : null}
      </ul>
    </Modal>
  );
}
