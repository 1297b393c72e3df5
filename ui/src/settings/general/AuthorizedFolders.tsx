import { useWorkbenchState } from "../../workbench/context";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { useInterface } from "../../core/store/appStore";
import { chooseFolder } from "../../native/shell";
import { hasNativeFolderDialog } from "../../workbench/hasFolderDialog";
import { isRemote } from "../../workbench/labels";
import type { SettingsContext } from "../context";
import { settingsToast, useAreaErrorToast, useQueryErrorToast } from "../toasts";
import { addFolder, externalDirectoryOf, folderPatch, folderRows, NO_WRITABLE_SCOPE, readFolderEntries, updatedMessage } from "./folders";
import { serverConfigQuery } from "./queries";

const AREA = "授权文件夹";
// The engine restart that follows a write can remount the section; its last message outlives that.
const lastNotes = new Map<string, string>();

export const CONFIG_TRIGGER = { type: "config", name: "opencode.json", action: "updated" } as const;

export function AuthorizedFolders({ ctx }: { ctx: SettingsContext }) {
  const qc = useQueryClient();
  const toastError = useAreaErrorToast(AREA);
  const markReloadRequired = useInterface((s) => s.markReloadRequired);
  // Writes wait while the engine restarts: its server may not answer meanwhile.
  const reloading = useWorkbenchState((s) => s.reloadBusy !== null);
  const config = useQuery(serverConfigQuery(ctx));
  const [input, setInput] = useState("");
  const workspace = ctx.connection.workspace;
  const [note, setNoteState] = useState<string | null>(() => lastNotes.get(workspace.id) ?? null);
  const setNote = (text: string | null) => {
    if (text) lastNotes.set(workspace.id, text);
    else lastNotes.delete(workspace.id);
    setNoteState(text);
  };
  const root = isRemote(workspace) ? null : workspace.path || null;
  const stored = externalDirectoryOf(config.data?.opencode);
  const { folders, kept } = readFolderEntries(stored);
  const rows = folderRows(root, folders);
  const extra = rows.filter((r) => !r.root).length;
  const keptCount = Object.keys(kept).length;
  const writable = ctx.server !== null && ctx.scope !== null;

  const write = useMutation({
    mutationFn: async (next: string[]) => {
      if (!ctx.server || !ctx.scope) throw new Error(NO_WRITABLE_SCOPE);
      await ctx.server.patchConfig(ctx.scope.workspaceId, folderPatch(stored, next, kept));
    },
    onSuccess: async () => {
      setNote(updatedMessage(keptCount));
      setInput("");
      await qc.invalidateQueries({ queryKey: serverConfigQuery(ctx).queryKey });
      markReloadRequired("config", CONFIG_TRIGGER);
      settingsToast.success(updatedMessage(keptCount));
    },
    onError: (e) => toastError(e),
  });

  const add = (raw: string) => {
    if (!writable) return setNote(NO_WRITABLE_SCOPE);
    const result = addFolder(root, folders, raw);
    if (!result.ok) return setNote(result.message);
    write.mutate(result.folders);
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    add(input);
  };
  const pick = async () => {
    try {
      const chosen = await chooseFolder({ title: AREA });
      if (chosen) add(chosen);
    } catch (e) {
      toastError(e);
    }
  };
  useQueryErrorToast(AREA, config.error);
  const canPick = !isRemote(workspace) && hasNativeFolderDialog();

  return (
    <section aria-labelledby="authorized-folders" className="flex flex-col gap-2">
      <h3 id="authorized-folders" className="text-base font-semibold">
        {AREA}
      </h3>
      {config.data || !writable ? (
        <p className="text-xs text-[var(--muted)]">
          共 {rows.length} 项 · 额外授权 {extra} 项
        </p>
      ) : null}
      {!writable ? <p className="text-sm text-[var(--muted)]">{NO_WRITABLE_SCOPE}</p> : null}
      {config.isPending && writable ? <p className="text-sm text-[var(--muted)]">正在读取配置…</p> : null}
      <ul aria-label="已授权文件夹" className="flex flex-col divide-y divide-[var(--border)] rounded-[10px] border border-[var(--border)]">
        {rows.map((row) => (
          <li key={row.path} className="flex items-center gap-2 px-3 py-2 text-sm">
            <span className="min-w-0 flex-1 truncate font-mono" title={row.path}>
              {row.path}
            </span>
            <span className="chip text-xs">{row.root ? "根目录" : "已授权"}</span>
            {row.root ? null : (
              <button
                className="btn px-2 py-0.5 text-xs"
                aria-label={`移除 ${row.path}`}
                disabled={!writable || write.isPending || reloading}
                onClick={() => write.mutate(folders.filter((f) => f !== row.path))}
              >
                移除
              </button>
            )}
          </li>
        ))}
      </ul>
      <form onSubmit={submit} className="flex flex-wrap gap-2">
        <input
          className="input min-w-64 flex-1 font-mono"
          aria-label="文件夹路径"
          placeholder="/path/to/folder"
          spellCheck={false}
          value={input}
          onChange={(e) => {
            setInput(e.target.value);
            setNote(null);
          }}
        />
        <button type="submit" className="btn" disabled={write.isPending || !input.trim() || reloading}>
          添加文件夹
        </button>
        {canPick ? (
          <button type="button" className="btn" disabled={write.isPending || !writable || reloading} onClick={() => void pick()}>
            选择文件夹…
          </button>
        ) : null}
      </form>
      {note ? (
        <p role="status" className="text-sm text-[var(--muted)]">
          {note}
        </p>
      ) : null}
    </section>
  );
}
