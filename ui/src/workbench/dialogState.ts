import { createStore } from "zustand/vanilla";
import { closeDialog, openDialog } from "../core/dialogs";
import type { RemoteConnectionFields } from "./remote";

/** The create dialog is the workbench's own; rename and remove go through the shell's dialog slot. */
export const createDialogStore = createStore<{ open: boolean }>()(() => ({ open: false }));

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
  returnFocus = from;
  remoteEditorStore.setState({ open: true, workspaceId, fields: { ...EMPTY_REMOTE_FIELDS, ...fields } });
}

export function closeRemoteEditor() {
  remoteEditorStore.setState({ open: false, workspaceId: null, fields: EMPTY_REMOTE_FIELDS });
}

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
  if (remoteEditorStore.getState().open) closeRemoteEditor();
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
