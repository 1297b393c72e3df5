import { createStore } from "zustand/vanilla";
import { closeDialog, openDialog } from "../core/dialogs";

/** The create dialog is the workbench's own; rename and remove go through the shell's dialog slot. */
export const createDialogStore = createStore<{ open: boolean; sandbox: boolean }>()(() => ({ open: false, sandbox: false }));

let returnFocus: HTMLElement | null = null;

/** Opens a workspace dialog and remembers where focus goes back to when it closes. */
export function openWorkspaceDialog(
  kind: "rename-workspace" | "remove-workspace" | "create",
  workspaceId: string,
  from: HTMLElement | null,
) {
  returnFocus = from;
  if (kind === "create") createDialogStore.setState({ open: true, sandbox: false });
  else openDialog(kind, workspaceId);
}

/** The create dialog with the Docker sandbox chosen. */
export function openSandboxCreateDialog(from: HTMLElement | null) {
  returnFocus = from;
  createDialogStore.setState({ open: true, sandbox: true });
}

export function closeWorkspaceDialog() {
  createDialogStore.setState({ open: false, sandbox: false });
  closeDialog();
}

/** Radix calls this when a dialog closes; focus goes back to the control that opened it. */
export function restoreFocus(event: Event) {
  const target = returnFocus;
  returnFocus = null;
  if (target && target.isConnected) {
    event.preventDefault();
    target.focus();
  }
}
