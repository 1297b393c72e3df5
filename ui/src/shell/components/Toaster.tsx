import { useStore } from "zustand";
import { dismissToast, toastStore, type ToastKind } from "../../core/toasts";

const TONE: Record<ToastKind, string> = {
  info: "border-sky-500/40 bg-sky-50 text-sky-950 dark:bg-sky-950 dark:text-sky-50",
  success: "border-emerald-500/40 bg-emerald-50 text-emerald-950 dark:bg-emerald-950 dark:text-emerald-50",
  warning: "border-amber-500/40 bg-amber-50 text-amber-950 dark:bg-amber-950 dark:text-amber-50",
  error: "border-red-500/40 bg-red-50 text-red-950 dark:bg-red-950 dark:text-red-50",
  loading: "border-zinc-400/40 bg-white text-zinc-900 dark:bg-zinc-900 dark:text-zinc-50",
};

export function Toaster() {
  const toasts = useStore(toastStore, (s) => s.toasts);
  return (
    <div className="pointer-events-none fixed top-3 right-3 z-50 flex w-80 flex-col gap-2" aria-live="polite">
      {toasts.map((t) => (
        <div
          key={t.id}
          role={t.kind === "error" ? "alert" : "status"}
          data-kind={t.kind}
          className={`pointer-events-auto rounded-lg border px-3 py-2 text-sm shadow-md ${TONE[t.kind]}`}
        >
          <div className="flex items-start gap-2">
            <div className="min-w-0 flex-1">
              <div className="font-medium break-words">{t.title}</div>
              {t.description ? <div className="mt-0.5 text-xs opacity-80 break-words">{t.description}</div> : null}
            </div>
            {t.action ? (
              <button className="text-xs font-medium underline" onClick={t.action.onClick}>
                {t.action.label}
              </button>
            ) : null}
            {t.secondaryAction ? (
              <button className="text-xs opacity-80 underline" onClick={t.secondaryAction.onClick}>
                {t.secondaryAction.label}
              </button>
            ) : null}
            <button
              aria-label="关闭"
              className="text-xs opacity-60 hover:opacity-100"
              onClick={() => {
                dismissToast(t.id);
                t.onDismiss?.();
              }}
            >
              ✕
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}
