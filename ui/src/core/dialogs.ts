import { createStore } from "zustand/vanilla";

export type DialogKind = "rename-workspace" | "remove-workspace" | "rename-session" | "delete-session";

export interface OpenDialog {
  kind: DialogKind;
  targetId: string;
}

export const dialogStore = createStore<{ open: OpenDialog | null }>()(() => ({ open: null }));

let returnFocus: HTMLElement | null = null;

/** Remembers where focus goes back to when the next dialog closes: `from`, else what has focus now. */
export function rememberReturnFocus(from?: HTMLElement | null) {
  const active = typeof document !== "undefined" ? document.activeElement : null;
  returnFocus = from ?? (typeof HTMLElement !== "undefined" && active instanceof HTMLElement && active !== document.body ? active : null);
}

/** Opens a dialog; focus goes back to `from` (else to what had it) when it closes. */
export function openDialog(kind: DialogKind, targetId: string, from?: HTMLElement | null) {
  rememberReturnFocus(from);
  dialogStore.setState({ open: { kind, targetId } });
}

/** For a dialog's close-auto-focus: focus goes back to the control that opened it, when it is still there. */
export function restoreDialogFocus(event: Event) {
  const target = returnFocus;
  returnFocus = null;
  if (target && target.isConnected) {
    event.preventDefault();
    target.focus();
  }
}

export function closeDialog() {
  dialogStore.setState({ open: null });
}
