import { useId, useState, type ReactNode } from "react";

export type Tone = "error" | "running" | "pending" | "done" | "neutral";

const TONE_TEXT: Record<Tone, string> = {
  error: "text-red-600 dark:text-red-400",
  running: "text-[var(--text)]",
  pending: "text-[var(--muted)]",
  done: "text-[var(--muted)]",
  neutral: "text-[var(--muted)]",
};

export function Spinner() {
  return (
    <svg className="size-3.5 shrink-0 animate-spin motion-reduce:animate-none" viewBox="0 0 24 24" fill="none" aria-hidden="true">
      <circle cx="12" cy="12" r="9" stroke="currentColor" strokeOpacity="0.25" strokeWidth="2.5" />
      <path d="M21 12a9 9 0 0 0-9-9" stroke="currentColor" strokeWidth="2.5" strokeLinecap="round" />
    </svg>
  );
}

function Chevron({ open }: { open: boolean }) {
  return (
    <svg
      className={`size-3.5 shrink-0 transition-transform motion-reduce:transition-none ${open ? "rotate-90" : ""}`}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.75"
      aria-hidden="true"
    >
      <path d="m9 6 6 6-6 6" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

/** A one-line header that opens its body; open by default while `active`, then as the person left it. */
export function Collapsible({
  title,
  detail,
  tone = "neutral",
  active,
  children,
  label,
}: {
  title: ReactNode;
  detail?: string;
  tone?: Tone;
  active: boolean;
  children?: ReactNode;
  /** Accessible name of the toggle when the title is not plain text. */
  label?: string;
}) {
  const [choice, setChoice] = useState<boolean | null>(null);
  const open = choice ?? active;
  const id = useId();
  const hasBody = children !== undefined && children !== null && children !== false;
  return (
    <div className="min-w-0">
      <button
        type="button"
        className={`flex w-full min-w-0 items-center gap-1.5 rounded-md px-1 py-0.5 text-left text-[13px] hover:bg-[var(--hover)] ${TONE_TEXT[tone]}`}
        aria-expanded={hasBody ? open : undefined}
        aria-controls={hasBody ? id : undefined}
        aria-label={label}
        onClick={() => setChoice(!open)}
      >
        {hasBody ? <Chevron open={open} /> : <span className="size-3.5 shrink-0" />}
        {tone === "running" ? <Spinner /> : null}
        <span className="truncate font-medium">{title}</span>
        {detail ? <span className="min-w-0 truncate text-[var(--muted)]">{detail}</span> : null}
      </button>
      {hasBody && open ? (
        <div id={id} className="mt-1 ml-5 space-y-2 border-l border-[var(--border)] pl-3">
          {children}
        </div>
      ) : null}
    </div>
  );
}
