// Small pieces the workspace sections share: a virtualised row list and the sign-in state.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { useVirtualizer } from "@tanstack/react-virtual";
import { mountedGate } from "../../account/runtime";

/** Rows of one fixed height, so a long list only ever mounts what is in view and scrolling never measures. */
export function VirtualRows<T>({
  items,
  estimate,
  rowKey,
  render,
  label,
  maxHeight = "60vh",
}: {
  items: T[];
  estimate: number;
  rowKey: (item: T) => string;
  render: (item: T) => ReactNode;
  label: string;
  maxHeight?: string;
}) {
  const parent = useRef<HTMLDivElement>(null);
  const shown = items.length > 0;
  useEffect(() => {
    // The moment a list first has rows on screen, for the settings benchmark (beside the moment its data came).
    if (shown) performance.mark(`lanterna:settings-rows:${label}`);
  }, [shown, label]);
  // eslint-disable-next-line react-hooks/incompatible-library -- the virtualiser is read during render by design
  const virtualizer = useVirtualizer({
    count: items.length,
    initialRect: { width: 800, height: 600 },
    getScrollElement: () => parent.current,
    estimateSize: () => estimate,
    getItemKey: (i) => rowKey(items[i]),
    overscan: 6,
  });
  return (
    <div ref={parent} role="list" aria-label={label} data-virtual-list className="overflow-auto" style={{ maxHeight }}>
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((row) => (
          <div
            key={row.key}
            role="listitem"
            data-index={row.index}
            style={{
              position: "absolute",
              top: 0,
              left: 0,
              width: "100%",
              height: estimate,
              overflow: "hidden",
              transform: `translateY(${row.start}px)`,
            }}
          >
            {render(items[row.index])}
          </div>
        ))}
      </div>
    </div>
  );
}

const noGate = createStore<{ session: { token?: string | null; user?: unknown } | null }>()(() => ({ session: null }));

/** Whether an account is signed in; the admin service answers only then. */
export function useSignedIn(): boolean {
  const gate = mountedGate();
  return useStore(gate?.store ?? noGate, () => (gate ? gate.signedInToken() !== null : false));
}

export function Badge({ children, tone = "muted" }: { children: ReactNode; tone?: "ok" | "warn" | "bad" | "muted" }) {
  const color = { ok: "text-green-600", warn: "text-amber-600", bad: "text-red-600", muted: "text-[var(--muted)]" }[tone];
  return <span className={`rounded-md border border-[var(--border)] px-1.5 py-0.5 text-xs ${color}`}>{children}</span>;
}

/** The current time, renewed every half minute so relative times stay true while the screen is open. */
export function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

/** Marks the moment a list's data arrived, so the time to its first rows can be measured. */
export function markData<T>(name: string, value: T): T {
  performance.mark(`lanterna:settings-data:${name}`);
  return value;
}
