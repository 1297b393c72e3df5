import * as AlertDialog from "@radix-ui/react-alert-dialog";
import * as Dialog from "@radix-ui/react-dialog";
import { useQuery } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { useStore } from "zustand";
import { closeDialog, dialogStore, restoreDialogFocus } from "../core/dialogs";
import { errorText } from "../core/errorText";
import { sessionsQuery } from "../core/queries";
import { useEngineConnection } from "../core/useEngineConnection";
import { useChatActions } from "./api/actions";
import { EMPTY_TITLE } from "./api/chat";

const OVERLAY = "fixed inset-0 z-40 bg-black/30";
const CONTENT =
  "fixed top-[14vh] left-1/2 z-50 w-[28rem] max-w-[92vw] -translate-x-1/2 rounded-[10px] border border-[var(--border)] bg-[var(--panel)] p-4 shadow-xl focus:outline-none";

function useSessionTitle(sessionId: string): string {
  const connection = useEngineConnection();
  const sessions = useQuery({ ...sessionsQuery(connection!), enabled: connection !== null });
  return sessions.data?.find((s) => s.id === sessionId)?.title ?? "";
}

function RenameSessionDialog({ sessionId }: { sessionId: string }) {
  const actions = useChatActions();
  const current = useSessionTitle(sessionId);
  const [value, setValue] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const shown = value ?? current;
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!shown.trim()) return setError(EMPTY_TITLE);
    setBusy(true);
    try {
      await actions.renameSession(sessionId, shown);
      closeDialog();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog.Root open onOpenChange={(open) => !open && !busy && closeDialog()}>
      <Dialog.Portal>
        <Dialog.Overlay className={OVERLAY} />
        <Dialog.Content className={CONTENT} onCloseAutoFocus={restoreDialogFocus}>
          <Dialog.Title className="mb-1 text-base font-semibold">重命名会话</Dialog.Title>
          <Dialog.Description className="sr-only">输入会话的新标题。</Dialog.Description>
          <form onSubmit={(e) => void submit(e)} className="flex flex-col gap-3">
            <label className="flex flex-col gap-1 text-sm">
              <span>标题</span>
              <input
                autoFocus
                className="input"
                value={shown}
                aria-invalid={error ? true : undefined}
                aria-describedby={error ? "rename-session-error" : undefined}
                onChange={(e) => {
                  setValue(e.target.value);
                  setError(null);
                }}
              />
            </label>
            {error ? (
              <p id="rename-session-error" role="alert" className="text-xs text-red-600 dark:text-red-400">
                {error}
              </p>
            ) : null}
            <div className="flex justify-end gap-2">
              <Dialog.Close asChild>
                <button type="button" className="btn" disabled={busy}>
                  取消
                </button>
              </Dialog.Close>
              <button type="submit" className="btn btn-primary" disabled={busy}>
                {busy ? "保存中..." : "保存"}
              </button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function DeleteSessionDialog({ sessionId }: { sessionId: string }) {
  const actions = useChatActions();
  const title = useSessionTitle(sessionId) || "此会话";
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const confirm = async (e: React.MouseEvent) => {
    e.preventDefault();
    setBusy(true);
    try {
      await actions.deleteSession(sessionId);
      closeDialog();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <AlertDialog.Root open onOpenChange={(open) => !open && !busy && closeDialog()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className={OVERLAY} />
        <AlertDialog.Content className={CONTENT} onCloseAutoFocus={restoreDialogFocus}>
          <AlertDialog.Title className="mb-2 text-base font-semibold">删除会话</AlertDialog.Title>
          <AlertDialog.Description className="text-sm whitespace-pre-line text-[var(--muted)]">
            {"删除 " + title + " 及其全部消息。\n此操作无法撤销。"}
          </AlertDialog.Description>
          {error ? (
            <p role="alert" className="mt-2 text-xs text-red-600 dark:text-red-400">
              {error}
            </p>
          ) : null}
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
                {busy ? "删除中..." : "删除会话"}
              </button>
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}

/** Rename and delete of a session; each mounts fresh on opening. */
export function SessionDialogs() {
  const open = useStore(dialogStore, (s) => s.open);
  if (open?.kind === "rename-session") return <RenameSessionDialog key={open.targetId} sessionId={open.targetId} />;
  if (open?.kind === "delete-session") return <DeleteSessionDialog key={open.targetId} sessionId={open.targetId} />;
  return null;
}
