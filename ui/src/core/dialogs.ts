import { createStore } from "zustand/vanilla";

export type DialogKind = "rename-workspace" | "remove-workspace" | "rename-session" | "delete-session";

export interface OpenDialog {
  kind: DialogKind;
  targetId: string;
}

export const dialogStore = createStore<{ open: OpenDialog | null }>()(() => ({ open: null }));

export function openDialog(kind: DialogKind, targetId: string) {
  dialogStore.setState({ open: { kind, targetId } });
}

export function closeDialog() {
  dialogStore.setState({ open: null });
}
