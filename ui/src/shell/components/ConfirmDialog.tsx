import * as AlertDialog from "@radix-ui/react-alert-dialog";

export const DIALOG_OVERLAY = "fixed inset-0 z-40 bg-black/30 motion-safe:animate-in motion-safe:fade-in";
export const DIALOG_CONTENT =
  "fixed top-[14vh] left-1/2 z-50 w-[28rem] max-w-[92vw] -translate-x-1/2 rounded-[10px] border border-[var(--border)] bg-[var(--panel)] p-4 shadow-xl focus:outline-none";

/** A confirmation for something that cannot be undone; it stays open while the work runs and shows its failure. */
export function ConfirmDialog(props: {
  title: string;
  description: string;
  confirmLabel: string;
  /** Shown on the confirm button while the work runs; the confirm label otherwise. */
  busyLabel?: string;
  busy: boolean;
  error?: string | null;
  onConfirm: () => void;
  onClose: () => void;
  /** Where focus goes on close; by default back to what had it before the dialog opened. */
  onCloseAutoFocus?: (event: Event) => void;
}) {
  const { title, description, confirmLabel, busyLabel, busy, error } = props;
  return (
    <AlertDialog.Root open onOpenChange={(open) => !open && !busy && props.onClose()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className={DIALOG_OVERLAY} />
        <AlertDialog.Content className={DIALOG_CONTENT} onCloseAutoFocus={props.onCloseAutoFocus}>
          <AlertDialog.Title className="mb-2 text-base font-semibold">{title}</AlertDialog.Title>
          <AlertDialog.Description className="text-sm whitespace-pre-line text-[var(--muted)]">{description}</AlertDialog.Description>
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
                onClick={(e) => {
                  // The dialog closes itself once the work is done, not on the click.
                  e.preventDefault();
                  props.onConfirm();
                }}
              >
                {busy ? (busyLabel ?? confirmLabel) : confirmLabel}
              </button>
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
