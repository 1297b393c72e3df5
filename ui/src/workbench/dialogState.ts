import { createStore } from "zustand/vanilla";
import { closeDialog, openDialog, rememberReturnFocus } from "../core/dialogs";
import type { RemoteConnectionFields } from "./remote";

/** The create dialog is the workbench's own; rename and remove go through the shell's dialog slot. */
export const createDialogStore = createStore<{ open: boolean; sandbox: boolean }>()(() => ({ open: false, sandbox: false }));

/** The remote-connection editor: a new worker (no workspace id) or an existing remote workspace's connection. */
export interface RemoteEditorState {
  open: boolean;
  workspaceId: string | null;
  fields: RemoteConnectionFields;
}

export const EMPTY_REMOTE_FIELDS: RemoteConnectionFields = { quillionHostUrl: "", quillionToken: "", directory: "", displayName: "" };

export const remoteEditorStore = createStore<RemoteEditorState>()(() => ({ open: false, workspaceId: null, fields: EMPTY_REMOTE_FIELDS }));

export function openRemoteEditor(
  workspaceId: string | null,
  fields: Partial<RemoteConnectionFields> = {},
  from: HTMLElement | null = null,
) {
  rememberReturnFocus(from);
  remoteEditorStore.setState({ open: true, workspaceId, fields: { ...EMPTY_REMOTE_FIELDS, ...fields } });
}

export function closeRemoteEditor() {
  remoteEditorStore.setState({ open: false, workspaceId: null, fields: EMPTY_REMOTE_FIELDS });
}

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
  if (remoteEditorStore.getState().open) closeRemoteEditor();
  closeDialog();
}
