import * as AlertDialog from "@radix-ui/react-alert-dialog";
import * as Dialog from "@radix-ui/react-dialog";
import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { useStore } from "zustand";
import { dialogStore } from "../core/dialogs";
import { workspacesQuery } from "../core/queries";
import { useWorkbench } from "./context";
import { closeWorkspaceDialog, createDialogStore, restoreFocus } from "./dialogState";
import { checkField, displayNameSchema, folderPathSchema } from "./forms";
import { displayName } from "./labels";

const OVERLAY = "fixed inset-0 z-40 bg-black/30 motion-safe:animate-in motion-safe:fade-in";
const CONTENT =
  "fixed top-[14vh] left-1/2 z-50 w-[28rem] max-w-[92vw] -translate-x-1/2 rounded-[10px] border border-[var(--border)] bg-[var(--panel)] p-4 shadow-xl focus:outline-none";

function FormDialog(props: {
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
        <Dialog.Overlay className={OVERLAY} />
        <Dialog.Content className={CONTENT} onCloseAutoFocus={restoreFocus}>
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

function FieldError({ id, text }: { id: string; text: string | null }) {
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
  const confirm = async (e: React.MouseEvent) => {
    e.preventDefault();
    setBusy(true);
    const ok = await workbench.forgetWorkspace(workspaceId);
    setBusy(false);
    if (ok) closeWorkspaceDialog();
  };
  return (
    <AlertDialog.Root open onOpenChange={(open) => !open && !busy && closeWorkspaceDialog()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className={OVERLAY} />
        <AlertDialog.Content className={CONTENT} onCloseAutoFocus={restoreFocus}>
          <AlertDialog.Title className="mb-2 text-base font-semibold">移除工作区</AlertDialog.Title>
          <AlertDialog.Description className="text-sm whitespace-pre-line text-[var(--muted)]">
            {"从此桌面断开 " + name + "。\n此操作无法撤销。"}
          </AlertDialog.Description>
          <div className="mt-4 flex justify-end gap-2">
            <AlertDialog.Cancel asChild>
              <button className="btn" disabled={busy}>
                取消
              </button>
            </AlertDialog.Cancel>
            <AlertDialog.Action asChild>
              <button
                className="btn border-transparent bg-red-600 text-white hover:bg-red-600/90"
                disabled={busy}
                onClick={(e) => void confirm(e)}
              >
                {busy ? "移除中..." : "移除工作区"}
              </button>
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}

/** Without a native folder dialog the folder is typed; the native side checks it exists. */
function CreateDialog() {
  const workbench = useWorkbench();
  const [value, setValue] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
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
    const created = await workbench.createLocalWorkspace({ folderPath: checked.value });
    if (!open.current) return;
    setBusy(false);
    if (created) closeWorkspaceDialog();
  };
  return (
    <FormDialog
      open
      title="新建工作区"
      description="输入本机上一个文件夹的完整路径，Lanterna 会在其中运行引擎。"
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
      <FieldError id="create-workspace-error" text={error} />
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
