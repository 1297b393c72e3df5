import { useEffect, useState } from "react";
import { useInterface } from "../../core/store/appStore";
import { retryLines } from "./retry";

/** The engine's retry state of the session's run, counting down to the next attempt. */
export function RetryNotice({ sessionId }: { sessionId: string | null }) {
  const retry = useInterface((s) => (sessionId ? s.sessionRetryById[sessionId] : undefined));
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!retry) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [retry]);
  if (!retry) return null;
  const lines = retryLines(retry, now);
  return (
    <div
      role="status"
      aria-label={lines.title}
      className="rounded-md border border-amber-500/40 bg-amber-50 px-3 py-2 text-sm text-amber-950 dark:bg-amber-950 dark:text-amber-50"
    >
      <p className="font-medium">{lines.title}</p>
      {lines.error ? <p className="mt-0.5 break-words whitespace-pre-wrap opacity-90">{lines.error}</p> : null}
      <p className="mt-0.5 text-xs opacity-80">{lines.next}</p>
    </div>
  );
}
