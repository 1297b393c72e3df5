import { useQueryClient } from "@tanstack/react-query";
import { useNavigate, useParams } from "@tanstack/react-router";
import type { Session } from "@opencode-ai/sdk/v2/client";
import { useMemo, useState } from "react";
import { useStore } from "zustand";
import { useInterface } from "../../core/store/appStore";
import { openDialog } from "../../core/dialogs";
import { paletteSessionItems, type PaletteGroup } from "../paletteSessions";
import { useWorkspaces, workspaceLabel } from "../../core/useEngineConnection";
import { Modal } from "./Modal";
import { closePalette, paletteStore, type PaletteMode } from "./paletteState";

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
    { id: "new", label: "新建会话", disabled: !hasWorkspace, run: go(() => void navigate({ to: "/session" })) },
    {
      id: "rename",
      label: "重命名当前会话",
      disabled: !sessionId,
      run: go(() => sessionId && openDialog("rename-session", sessionId)),
    },
    { id: "compact", label: "压缩会话", disabled: true, run: () => {} },
    { id: "search", label: "搜索会话", run: () => paletteStore.setState({ mode: "sessions" }) },
    {
      id: "model",
      label: "切换模型",
      run: go(() => void navigate({ to: "/settings/$section", params: { section: "general" } })),
    },
    {
      id: "provider",
      label: "连接模型服务",
      run: go(() => void navigate({ to: "/settings/$section", params: { section: "general" } })),
    },
  ];
  const q = query.trim().toLowerCase();
  const shownActions = actions.filter((a) => !q || a.label.toLowerCase().includes(q));
  const sessions = mode === "sessions" ? paletteSessionItems(groups, selectedWorkspaceId, query) : [];

  return (
    <Modal title={mode === "actions" ? "快捷操作" : "搜索会话"} onClose={closePalette}>
      <input
        autoFocus
        className="input mb-2 w-full"
        placeholder={mode === "actions" ? "输入操作…" : "搜索会话…"}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      <ul className="max-h-80 overflow-y-auto">
        {mode === "actions"
          ? shownActions.map((a) => (
              <li key={a.id}>
                <button className="nav-item w-full" disabled={a.disabled} onClick={a.run}>
                  {a.label}
                </button>
              </li>
            ))
          : sessions.map((s) => (
              <li key={`${s.workspaceId}:${s.id}`}>
                <button
                  className="nav-item w-full"
                  onClick={go(() => void navigate({ to: "/session/$sessionId", params: { sessionId: s.id } }))}
                >
                  <span className="truncate">{s.title || "会话"}</span>
                  <span className="ml-auto shrink-0 text-xs text-[var(--muted)]">{s.workspaceName}</span>
                </button>
              </li>
            ))}
        {mode === "sessions" && sessions.length === 0 ? <li className="px-2 py-1 text-sm text-[var(--muted)]">没有匹配的会话</li> : null}
      </ul>
    </Modal>
  );
}
