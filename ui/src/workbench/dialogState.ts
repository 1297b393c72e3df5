import { createStore } from "zustand/vanilla";
import { closeDialog, openDialog, rememberReturnFocus } from "../core/dialogs";

/** The create dialog is the workbench's own; rename and remove go through the shell's dialog slot. */
export const createDialogStore = createStore<{ open: boolean }>()(() => ({ open: false }));

/** Opens a workspace dialog; focus goes back to `from` when it closes. */
export function openWorkspaceDialog(
  kind: "rename-workspace" | "remove-workspace" | "create",
  workspaceId: string,
  from: HTMLElement | null,
) {
  if (kind === "create") {
    rememberReturnFocus(from);
    createDialogStore.setState({ open: true });
  } else openDialog(kind, workspaceId, from);
}

export function closeWorkspaceDialog() {
  createDialogStore.setState({ open: false });
  closeDialog();
}
