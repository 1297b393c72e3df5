import { useEffect, useRef, useState, type FormEvent } from "react";
import { useStore } from "zustand";
import { errorText } from "../core/errorText";
import { useWorkbench } from "./context";
import { closeRemoteEditor, remoteEditorStore } from "./dialogState";
import type { RemoteConnectionFields } from "./remote";
import { FieldError, FormDialog } from "./WorkspaceDialogs";

const FIELD_IDS = { error: "remote-connection-error" };

/**
 * The remote-connection editor: a worker's host URL and access token (and optionally the folder and a name).
 * Without a workspace it connects a new worker; with one it points that workspace at the host and token given.
 */
export function RemoteConnectionDialog({ workspaceId, initial }: { workspaceId: string | null; initial: RemoteConnectionFields }) {
  const workbench = useWorkbench();
  const [fields, setFields] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const open = useRef(true);
  useEffect(
    () => () => {
      open.current = false;
    },
    [],
  );
  const editing = workspaceId !== null;
  const set = (key: keyof RemoteConnectionFields) => (e: { target: { value: string } }) => {
    setFields((f) => ({ ...f, [key]: e.target.value }));
    setError(null);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!fields.quillionHostUrl.trim()) return setError("Remote workspace URL is required.");
    if (!editing && !fields.quillionToken.trim()) return setError("Access token required for Lanterna server.");
    setBusy(true);
    let failure: string | null = null;
    if (editing) {
      const ok = await workbench.updateRemoteConnection(workspaceId, fields);
      if (!ok) failure = workbench.state.getState().connectionById[workspaceId]?.message ?? "无法连接到已保存的远程地址或令牌。";
    } else {
      try {
        await workbench.createRemoteWorkspace(fields);
      } catch (err) {
        failure = errorText(err);
      }
    }
    if (!open.current) return;
    setBusy(false);
    if (failure) setError(failure);
    else closeRemoteEditor();
  };

  const described = error ? FIELD_IDS.error : undefined;
  return (
    <FormDialog
      open
      title={editing ? "编辑连接" : "连接远程 worker"}
      description="输入 Lanterna 服务器上 worker 的地址和访问令牌。"
      onSubmit={(e) => void submit(e)}
      submitLabel={busy ? "连接中..." : editing ? "保存并重新连接" : "连接"}
      busy={busy}
    >
      <label className="flex flex-col gap-1 text-sm">
        <span>Worker URL</span>
        <input
          autoFocus
          className="input font-mono"
          placeholder="http://192.168.1.20:8787/w/…"
          spellCheck={false}
          value={fields.quillionHostUrl}
          aria-invalid={error ? true : undefined}
          aria-describedby={described}
          onChange={set("quillionHostUrl")}
        />
      </label>
      <label className="flex flex-col gap-1 text-sm">
        <span>访问令牌</span>
        <input
          type="password"
          autoComplete="off"
          className="input font-mono"
          placeholder={editing ? "留空则保留已保存的令牌" : ""}
          spellCheck={false}
          value={fields.quillionToken}
          aria-invalid={error ? true : undefined}
          aria-describedby={described}
          onChange={set("quillionToken")}
        />
      </label>
      <label className="flex flex-col gap-1 text-sm">
        <span>远程文件夹（可选）</span>
        <input className="input font-mono" spellCheck={false} value={fields.directory} onChange={set("directory")} />
      </label>
      <label className="flex flex-col gap-1 text-sm">
        <span>显示名称（可选）</span>
        <input className="input" value={fields.displayName} onChange={set("displayName")} />
      </label>
      <FieldError id={FIELD_IDS.error} text={error} />
    </FormDialog>
  );
}

/** Mounts the editor fresh each time it opens, so its fields start from what it was opened with. */
export function RemoteConnectionEditor() {
  const editor = useStore(remoteEditorStore);
  return editor.open ? (
    <RemoteConnectionDialog key={editor.workspaceId ?? "new"} workspaceId={editor.workspaceId} initial={editor.fields} />
  ) : null;
}
