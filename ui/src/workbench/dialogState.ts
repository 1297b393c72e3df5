import { createStore } from "zustand/vanilla";
import { closeDialog, openDialog } from "../core/dialogs";

/** The create dialog is the workbench's own; rename and remove go through the shell's dialog slot. */
export const createDialogStore = createStore<{ open: boolean }>()(() => ({ open: false }));

let returnFocus: HTMLElement | null = null;

/** Opens a workspace dialog and remembers where focus goes back to when it closes. */
export function openWorkspaceDialog(
  kind: "rename-workspace" | "remove-workspace" | "create",
  workspaceId: string,
  from: HTMLElement | null,
) {
  returnFocus = from;
  if (kind === "create") createDialogStore.setState({ open: true });
  else openDialog(kind, workspaceId);
}

export function closeWorkspaceDialog() {
  createDialogStore.setState({ open: false });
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
