import type { Blueprint } from "./blueprint";
import { readyCount } from "./blueprint";

export function TemplatePanel({ blueprint, busy, onPrepare }: { blueprint: Blueprint; busy: boolean; onPrepare: () => void }) {
  const ready = new Set(blueprint.materialized.items.map((i) => i.templateId));
  return (
    <section
      aria-labelledby="template-sessions"
      className="mx-auto mt-6 w-full max-w-2xl rounded-xl border border-[var(--border)] p-3 text-left"
    >
      <div className="flex items-center gap-2">
        <h3 id="template-sessions" className="flex-1 text-sm font-semibold">
          Template sessions
        </h3>
        <span className="text-xs text-[var(--muted)]">
          {readyCount(blueprint)} / {blueprint.sessions.length} ready
        </span>
        <button type="button" className="btn" disabled={busy} onClick={onPrepare}>
          Prepare template sessions
        </button>
      </div>
      <ul className="mt-2 space-y-1">
        {blueprint.sessions.map((s) => (
          <li key={s.id} className="flex items-center gap-2 text-sm">
            <span className="flex-1 truncate">{s.title || s.id}</span>
            {s.openOnFirstLoad ? <span className="text-xs text-[var(--muted)]">Opens on first load</span> : null}
            <span className="chip">{ready.has(s.id) ? "Ready" : "Pending"}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
