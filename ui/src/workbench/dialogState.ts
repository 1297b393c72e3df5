import { createStore } from "zustand/vanilla";
import { closeDialog, openDialog, rememberReturnFocus } from "../core/dialogs";

/** The create dialog is the workbench's own; rename and remove go through the shell's dialog slot. */
export const createDialogStore = createStore<{ open: boolean; sandbox: boolean }>()(() => ({ open: false, sandbox: false }));

/** Opens a workspace dialog; focus goes back to `from` when it closes. */
export function openWorkspaceDialog(
  kind: "rename-workspace" | "remove-workspace" | "create",
  workspaceId: string,
  from: HTMLElement | null,
) {
  if (kind === "create") {
    rememberReturnFocus(from);
    createDialogStore.setState({ open: true, sandbox: false });
  } else openDialog(kind, workspaceId, from);
}

/** The create dialog with the Docker sandbox chosen. */
export function openSandboxCreateDialog(from: HTMLElement | null) {
  rememberReturnFocus(from);
  createDialogStore.setState({ open: true, sandbox: true });
}

export function closeWorkspaceDialog() {
  createDialogStore.setState({ open: false, sandbox: false });
  closeDialog();
}
