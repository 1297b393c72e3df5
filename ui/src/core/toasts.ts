import { createStore } from "zustand/vanilla";

export type ToastKind = "info" | "success" | "warning" | "error" | "loading";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface Toast {
  id: string;
  kind: ToastKind;
  title: string;
  description?: string;
  action?: ToastAction;
  secondaryAction?: ToastAction;
  /** Called when the person closes the toast (not when it times out or is replaced). */
  onDismiss?: () => void;
  /** Milliseconds; 0 keeps the toast until dismissed. */
  duration: number;
}

interface ToastState {
  toasts: Toast[];
}

export const toastStore = createStore<ToastState>()(() => ({ toasts: [] }));
let counter = 0;
const timers = new Map<string, ReturnType<typeof setTimeout>>();

export function dismissToast(id: string) {
  const timer = timers.get(id);
  if (timer) clearTimeout(timer);
  timers.delete(id);
  toastStore.setState((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
}

/** Shows a toast; a toast with the id of a visible one replaces it. */
export function showToast(input: Omit<Toast, "id" | "duration"> & { id?: string; duration?: number }): string {
  const id = input.id ?? `toast-${++counter}`;
  const duration = input.duration ?? (input.kind === "loading" ? 0 : input.kind === "error" ? 8000 : 4000);
  const toast: Toast = { ...input, id, duration };
  const existing = timers.get(id);
  if (existing) clearTimeout(existing);
  toastStore.setState((s) => {
    const i = s.toasts.findIndex((t) => t.id === id);
    if (i < 0) return { toasts: [...s.toasts, toast] };
    const next = s.toasts.slice();
    next[i] = toast;
    return { toasts: next };
  });
  if (duration > 0)
    timers.set(
      id,
      setTimeout(() => dismissToast(id), duration),
    );
  return id;
}

export const toast = {
  info: (title: string, description?: string) => showToast({ kind: "info", title, description }),
  success: (title: string, description?: string) => showToast({ kind: "success", title, description }),
  warning: (title: string, description?: string) => showToast({ kind: "warning", title, description }),
  error: (title: string, description?: string) => showToast({ kind: "error", title, description }),
};
