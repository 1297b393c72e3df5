import { createStore } from "zustand/vanilla";
import { readSidebarOpen, sidebarCookie } from "../sidebarCookie";

export const sidebarStore = createStore<{ open: boolean }>()(() => ({
  open: typeof document === "undefined" ? true : readSidebarOpen(document.cookie),
}));

export function setSidebarOpen(open: boolean) {
  sidebarStore.setState({ open });
  if (typeof document !== "undefined") document.cookie = sidebarCookie(open);
}

export function toggleSidebar() {
  setSidebarOpen(!sidebarStore.getState().open);
}
