import { useEffect, type ReactNode } from "react";

/** A dialog; Esc and the backdrop close it. `wide` fits a document (an editor, a long log). */
export function Modal({
  title,
  onClose,
  children,
  wide = false,
}: {
  title: string;
  onClose: () => void;
  children: ReactNode;
  wide?: boolean;
}) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div
      className={`fixed inset-0 z-40 flex items-start justify-center bg-black/30 ${wide ? "pt-[6vh]" : "pt-[12vh]"}`}
      onMouseDown={onClose}
    >
      <div
        role="dialog"
        aria-label={title}
        className={`rounded-xl border border-[var(--border)] bg-[var(--panel)] p-4 shadow-xl ${
          wide ? "flex max-h-[86vh] w-[56rem] max-w-[94vw] flex-col" : "w-[28rem] max-w-[92vw]"
        }`}
        onMouseDown={(e) => e.stopPropagation()}
      >
        <h2 className="mb-3 text-base font-semibold">{title}</h2>
        {children}
      </div>
    </div>
  );
}
