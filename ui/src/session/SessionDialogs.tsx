import * as Dialog from "@radix-ui/react-dialog";
import { useQuery } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { useStore } from "zustand";
import { closeDialog, dialogStore, restoreDialogFocus } from "../core/dialogs";
import { ConfirmDialog, DIALOG_CONTENT, DIALOG_OVERLAY } from "../shell/components/ConfirmDialog";
import { errorText } from "../core/errorText";
import { sessionsQuery } from "../core/queries";
import { useEngineConnection } from "../core/useEngineConnection";
import { useChatActions } from "./api/actions";
import { EMPTY_TITLE } from "./api/chat";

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
        <Dialog.Overlay className={DIALOG_OVERLAY} />
        <Dialog.Content className={DIALOG_CONTENT} onCloseAutoFocus={restoreDialogFocus}>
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
  const confirm = async () => {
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
    <ConfirmDialog
      title="删除会话"
      description={"删除 " + title + " 及其全部消息。\n此操作无法撤销。"}
      confirmLabel="删除会话"
      busyLabel="删除中..."
      busy={busy}
      error={error}
      onConfirm={() => void confirm()}
      onClose={closeDialog}
      onCloseAutoFocus={restoreDialogFocus}
    />
  );
}

/** Rename and delete of a session; each mounts fresh on opening. */
export function SessionDialogs() {
  const open = useStore(dialogStore, (s) => s.open);
  if (open?.kind === "rename-session") return <RenameSessionDialog key={open.targetId} sessionId={open.targetId} />;
  if (open?.kind === "delete-session") return <DeleteSessionDialog key={open.targetId} sessionId={open.targetId} />;
  return null;
}
