// The moments of one send, from the key press to the first words on screen, as performance marks. Each is set
// once per send, so the timeline holds a handful of entries however long the answer runs; the chat benchmark
// reads them to say which stage a slow first word spent its time in.
export const SEND_MARK_PREFIX = "lanterna:";

export const SEND_MARKS = [
  "send",
  "session-created",
  "rules-answered",
  "choice-ready",
  "prompt-posted",
  "prompt-answered",
  "event-text",
  "flush-text",
  "reveal-first",
  "markdown-first",
] as const;

export type SendMark = (typeof SEND_MARKS)[number];

interface Timeline {
  mark(name: string): unknown;
  clearMarks(name?: string): void;
}

const platformTimeline = (): Timeline | null =>
  typeof performance !== "undefined" && typeof performance.mark === "function" ? performance : null;

let timeline: Timeline | null = platformTimeline();
// Before the first send nothing is recorded: a page that only reads history leaves no marks.
const done = new Set<string>(SEND_MARKS);

/** Starts a new send: the previous send's marks go, and every moment may be marked once again. */
export function beginSendMarks(): void {
  if (!timeline) return;
  for (const name of SEND_MARKS) timeline.clearMarks(SEND_MARK_PREFIX + name);
  done.clear();
  markSend("send");
}

/** Marks a moment of the current send, the first time it happens. */
export function markSend(name: SendMark): void {
  if (!timeline || done.has(name)) return;
  done.add(name);
  timeline.mark(SEND_MARK_PREFIX + name);
}

/** Whether a moment is still to come in the current send: callers skip their own checks once it is marked. */
export function sendMarkPending(name: SendMark): boolean {
  return timeline !== null && !done.has(name);
}

/** Tests swap the timeline; null turns marking off. */
export function setSendMarkTimeline(next: Timeline | null): void {
  timeline = next;
  done.clear();
  for (const name of SEND_MARKS) done.add(name);
}
