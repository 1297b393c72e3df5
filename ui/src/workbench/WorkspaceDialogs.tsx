import * as Dialog from "@radix-ui/react-dialog";
import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { useStore } from "zustand";
import { dialogStore, restoreDialogFocus } from "../core/dialogs";
import { ConfirmDialog, DIALOG_CONTENT, DIALOG_OVERLAY } from "../shell/components/ConfirmDialog";
import { workspacesQuery } from "../core/queries";
import { useWorkbench } from "./context";
import { closeWorkspaceDialog, createDialogStore } from "./dialogState";
import { checkField, displayNameSchema, folderPathSchema } from "./forms";
import { displayName } from "./labels";
import { sandboxProgressStore } from "./sandbox";
import { SandboxProgressView } from "./SandboxProgress";

export function FormDialog(props: {
  open: boolean;
  title: string;
  description?: string;
  children: ReactNode;
  onSubmit: (e: FormEvent) => void;
  submitLabel: string;
  busy: boolean;
  /** Closing leaves the work running on its own (its progress shows elsewhere). */
  closableWhileBusy?: boolean;
}) {
  const closable = !props.busy || props.closableWhileBusy === true;
  return (
    <Dialog.Root open={props.open} onOpenChange={(open) => !open && closable && closeWorkspaceDialog()}>
      <Dialog.Portal>
        <Dialog.Overlay className={DIALOG_OVERLAY} />
        <Dialog.Content className={DIALOG_CONTENT} onCloseAutoFocus={restoreDialogFocus}>
          <Dialog.Title className="mb-1 text-base font-semibold">{props.title}</Dialog.Title>
          {props.description ? (
            <Dialog.Description className="mb-3 text-sm text-[var(--muted)]">{props.description}</Dialog.Description>
          ) : (
            <Dialog.Description className="sr-only">{props.title}</Dialog.Description>
          )}
          <form onSubmit={props.onSubmit} className="flex flex-col gap-3">
            {props.children}
            <div className="flex justify-end gap-2">
              <Dialog.Close asChild>
                <button type="button" className="btn" disabled={!closable}>
                  取消
                </button>
              </Dialog.Close>
              <button type="submit" className="btn btn-primary" disabled={props.busy}>
                {props.submitLabel}
              </button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function FieldError({ id, text }: { id: string; text: string | null }) {
  return text ? (
    <p id={id} role="alert" className="text-xs text-red-600 dark:text-red-400">
      {text}
    </p>
  ) : null;
}

function RenameDialog({ workspaceId }: { workspaceId: string }) {
  const workbench = useWorkbench();
  const workspace = useQuery(workspacesQuery()).data?.workspaces.find((w) => w.id === workspaceId) ?? null;
  const [value, setValue] = useState(() => (workspace ? displayName(workspace) : ""));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const checked = checkField(displayNameSchema, value);
    if (!checked.ok) return setError(checked.error);
    setBusy(true);
    const ok = await workbench.renameWorkspaceDisplayName(workspaceId, checked.value || null);
    setBusy(false);
    if (ok) closeWorkspaceDialog();
  };
  return (
    <FormDialog open title="重命名工作区" onSubmit={(e) => void submit(e)} submitLabel={busy ? "保存中..." : "保存"} busy={busy}>
      <label className="flex flex-col gap-1 text-sm">
        <span>名称</span>
        <input
          autoFocus
          className="input"
          value={value}
          aria-invalid={error ? true : undefined}
          aria-describedby={error ? "rename-workspace-error" : undefined}
          onChange={(e) => {
            setValue(e.target.value);
            setError(null);
          }}
        />
      </label>
      <FieldError id="rename-workspace-error" text={error} />
    </FormDialog>
  );
}

function RemoveDialog({ workspaceId }: { workspaceId: string }) {
  const workbench = useWorkbench();
  const workspace = useQuery(workspacesQuery()).data?.workspaces.find((w) => w.id === workspaceId) ?? null;
  const [busy, setBusy] = useState(false);
  const name = workspace ? displayName(workspace) : "工作区";
  const confirm = async () => {
    setBusy(true);
    const ok = await workbench.forgetWorkspace(workspaceId);
    setBusy(false);
    if (ok) closeWorkspaceDialog();
  };
  return (
    <ConfirmDialog
      title="移除工作区"
      description={"从此桌面断开 " + name + "。\n此操作无法撤销。"}
      confirmLabel="移除工作区"
      busyLabel="移除中..."
      busy={busy}
      onConfirm={() => void confirm()}
      onClose={closeWorkspaceDialog}
      onCloseAutoFocus={restoreDialogFocus}
    />
  );
}

/**
 * Without a native folder dialog the folder is typed; the native side checks it exists. The engine runs here or,
 * with the Docker sandbox chosen, in a container; the sandbox's stages show while it comes up.
 */
function CreateDialog() {
  const workbench = useWorkbench();
  const [value, setValue] = useState("");
  const sandbox = useStore(createDialogStore, (s) => s.sandbox);
  const setSandbox = (on: boolean) => createDialogStore.setState({ sandbox: on });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const progress = useStore(sandboxProgressStore, (s) => (s.record?.kind === "create" ? s.record : null));
  // Cancelled while the engine starts: the workspace still comes up in the list, and this dialog is gone.
  const open = useRef(true);
  useEffect(
    () => () => {
      open.current = false;
    },
    [],
  );
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const checked = checkField(folderPathSchema, value);
    if (!checked.ok) return setError(checked.error);
    setBusy(true);
    const created = sandbox
      ? await workbench.createSandboxWorkspace({ folderPath: checked.value })
      : await workbench.createLocalWorkspace({ folderPath: checked.value });
    if (!open.current) return;
    setBusy(false);
    if (created) closeWorkspaceDialog();
  };
  return (
    <FormDialog
      open
      title={sandbox ? "新建沙盒工作区" : "新建工作区"}
      description={
        sandbox
          ? "输入本机上一个文件夹的完整路径，Lanterna 会在 Docker 容器中为它运行引擎。"
          : "输入本机上一个文件夹的完整路径，Lanterna 会在其中运行引擎。"
      }
      onSubmit={(e) => void submit(e)}
      submitLabel={busy ? "创建中..." : "创建"}
      busy={busy}
      closableWhileBusy
    >
      <label className="flex flex-col gap-1 text-sm">
        <span>文件夹路径</span>
        <input
          autoFocus
          className="input font-mono"
          placeholder="/home/me/project"
          spellCheck={false}
          value={value}
          aria-invalid={error ? true : undefined}
          aria-describedby={error ? "create-workspace-error" : undefined}
          onChange={(e) => {
            setValue(e.target.value);
            setError(null);
          }}
        />
      </label>
      <fieldset className="flex gap-4 text-sm" disabled={busy}>
        <legend className="mb-1 text-xs text-[var(--muted)]">运行位置</legend>
        <label className="flex items-center gap-1.5">
          <input type="radio" name="workspace-runtime" checked={!sandbox} onChange={() => setSandbox(false)} />
          本机
        </label>
        <label className="flex items-center gap-1.5">
          <input type="radio" name="workspace-runtime" checked={sandbox} onChange={() => setSandbox(true)} />
          Docker 沙盒
        </label>
      </fieldset>
      <FieldError id="create-workspace-error" text={error} />
      {sandbox && progress ? <SandboxProgressView record={progress} /> : null}
    </FormDialog>
  );
}

/** The workspace dialogs; each mounts fresh on opening so its fields start from the current record. */
export function WorkspaceDialogs() {
  const open = useStore(dialogStore, (s) => s.open);
  const creating = useStore(createDialogStore, (s) => s.open);
  return (
    <>
      {open?.kind === "rename-workspace" ? <RenameDialog key={open.targetId} workspaceId={open.targetId} /> : null}
      {open?.kind === "remove-workspace" ? <RemoveDialog key={open.targetId} workspaceId={open.targetId} /> : null}
      {creating ? <CreateDialog /> : null}
    </>
  );
}
