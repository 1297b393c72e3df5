// Queue between the stream and the cache: events are merged per key and applied once per
// microtask or animation frame, so streaming text does not re-render once per event.
import type { EngineEvent } from "./normalize";

export interface Scheduler {
  microtask(fn: () => void): void;
  frame(fn: () => void): unknown;
  cancelFrame(handle: unknown): void;
  now(): number;
  hidden(): boolean;
}

export const browserScheduler: Scheduler = {
  microtask: (fn) => queueMicrotask(fn),
  frame: (fn) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => fn()) : setTimeout(fn, FRAME_MS)),
  cancelFrame: (handle) => {
    if (typeof cancelAnimationFrame === "function" && typeof handle === "number") cancelAnimationFrame(handle);
    else clearTimeout(handle as ReturnType<typeof setTimeout>);
  },
  now: () => performance.now(),
  hidden: () => typeof document !== "undefined" && document.visibilityState === "hidden",
};

export const FRAME_MS = 16.7;

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const rec = (v: unknown): Record<string, unknown> => (typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {});

/** The session an event belongs to, "" when it names none. */
export function eventSessionId(e: EngineEvent): string {
  const p = e.properties;
  return str(p.sessionID) || str(rec(p.info).sessionID) || str(rec(p.part).sessionID);
}

function join(...parts: string[]): string | null {
  return parts.every((p) => p !== "") ? parts.join(":") : null;
}

/** Events with the same key are merged in a flush; null means never merged. */
export function coalesceKey(e: EngineEvent): string | null {
  const p = e.properties;
  const session = eventSessionId(e);
  switch (e.type) {
    case "permission.asked":
    case "permission.replied":
      return join("permissions", session, str(p.requestID) || str(p.id));
    case "question.asked":
    case "question.replied":
    case "question.rejected":
      return join("questions", session, str(p.requestID) || str(p.id));
    case "todo.updated":
    case "session.status":
    case "session.idle":
    case "session.error":
    case "session.compacted":
    case "session.diff":
      return join(e.type, session);
    case "session.created":
    case "session.updated":
      return join(e.type, str(rec(p.info).id) || str(p.sessionID));
    case "message.created":
    case "message.updated":
      return join(e.type, str(rec(p.info).id) || str(p.messageID));
    case "message.removed":
    case "command.executed":
      return join(e.type, session, str(p.messageID));
    case "message.part.updated": {
      const part = rec(p.part);
      return join(e.type, session, str(part.messageID), str(part.id));
    }
    case "message.part.removed":
      return join(e.type, session, str(p.messageID), str(p.partID));
    case "message.part.delta":
      return join(e.type, session, str(p.messageID), str(p.partID), str(p.field));
    case "mcp.tools.changed":
      return join(e.type, str(p.server));
    default:
      return null;
  }
}

/** Merges events that share a key: the first one's place, the last one's content, deltas joined. */
export function coalesce(events: EngineEvent[]): EngineEvent[] {
  const out: EngineEvent[] = [];
  const at = new Map<string, number>();
  for (const e of events) {
    const key = coalesceKey(e);
    const i = key === null ? undefined : at.get(key);
    if (i === undefined) {
      if (key !== null) at.set(key, out.length);
      out.push(e);
      continue;
    }
    if (e.type === "message.part.delta") {
      const prev = out[i];
      out[i] = { type: e.type, properties: { ...e.properties, delta: str(prev.properties.delta) + str(e.properties.delta) } };
    } else {
      out[i] = e;
    }
  }
  return out;
}

const MICROTASK_TYPES = new Set(["message.part.delta", "message.part.updated", "message.created", "message.updated", "message.removed"]);

export interface PriorityRecord {
  sessionID: string;
  partID: string;
  arrivedAt: number;
  flushedAt: number;
}

const RECORD_LIMIT = 200;
const RECORDS_KEY = "__quillionStreamPriorityRecords";

/** The shared record list on the global object, created on first use. */
export function priorityRecords(): PriorityRecord[] {
  const g = globalThis as Record<string, unknown>;
  if (!Array.isArray(g[RECORDS_KEY])) g[RECORDS_KEY] = [];
  return g[RECORDS_KEY] as PriorityRecord[];
}

function addRecord(record: PriorityRecord) {
  const list = priorityRecords();
  list.push(record);
  if (list.length > RECORD_LIMIT) list.splice(0, list.length - RECORD_LIMIT);
}

export function dropSessionRecords(sessionId: string) {
  const list = priorityRecords();
  const kept = list.filter((r) => r.sessionID !== sessionId);
  list.length = 0;
  list.push(...kept);
}

export type PriorityMode = "microtask" | "hybrid";

/**
 * A part whose flushes lag its arrivals by more than 2 ms on average, or that is flushed more
 * than once per frame in over a fifth of its flushes, is switched to hybrid flushing: the extra
 * flushes could not be painted anyway and only cost renders.
 */
export function priorityMode(partID: string, records: PriorityRecord[] = priorityRecords()): PriorityMode {
  const own = records.filter((r) => r.partID === partID);
  if (own.length === 0) return "microtask";
  const lag = own.reduce((sum, r) => sum + (r.flushedAt - r.arrivedAt), 0) / own.length;
  if (lag > 2) return "hybrid";
  let sameFrame = 0;
  for (let i = 1; i < own.length; i++) if (own[i].flushedAt - own[i - 1].flushedAt < FRAME_MS) sameFrame += 1;
  return sameFrame / own.length > 0.2 ? "hybrid" : "microtask";
}

export interface QueueOptions {
  scheduler: Scheduler;
  openSessionId: () => string | null;
  /** Whether an arriving event is live text of the open session (the priority path). */
  isLive: (e: EngineEvent) => boolean;
  apply: (events: EngineEvent[]) => void;
}

interface Queued {
  event: EngineEvent;
  arrivedAt: number;
  live: boolean;
}

export interface EventQueue {
  push(e: EngineEvent): void;
  /** Applies everything queued now. */
  flush(): void;
  dispose(): void;
}

export function createEventQueue(options: QueueOptions): EventQueue {
  const s = options.scheduler;
  let items: Queued[] = [];
  let microtaskPending = false;
  let frameHandle: unknown = null;
  let lastHybridMicrotaskAt = Number.NEGATIVE_INFINITY;
  let disposed = false;

  function flush() {
    microtaskPending = false;
    if (frameHandle !== null) {
      s.cancelFrame(frameHandle);
      frameHandle = null;
    }
    if (disposed || items.length === 0) return;
    const taken = items;
    items = [];
    const flushedAt = s.now();
    const firstArrival = new Map<string, number>();
    for (const q of taken) {
      if (!q.live) continue;
      const key = coalesceKey(q.event) ?? "";
      if (!firstArrival.has(key)) firstArrival.set(key, q.arrivedAt);
    }
    const events = coalesce(taken.map((q) => q.event));
    for (const e of events) {
      const arrivedAt = firstArrival.get(coalesceKey(e) ?? "");
      if (arrivedAt === undefined) continue;
      addRecord({ sessionID: eventSessionId(e), partID: str(e.properties.partID), arrivedAt, flushedAt });
    }
    options.apply(events);
  }

  function inMicrotask() {
    if (microtaskPending) return;
    microtaskPending = true;
    s.microtask(flush);
  }

  function inFrame() {
    if (microtaskPending || frameHandle !== null) return;
    frameHandle = s.frame(() => {
      frameHandle = null;
      flush();
    });
  }

  return {
    push(event) {
      if (disposed) return;
      const now = s.now();
      const wasEmpty = items.length === 0;
      const live = options.isLive(event);
      items.push({ event, arrivedAt: now, live });
      // A hidden page gets no animation frames.
      if (s.hidden()) return inMicrotask();
      if (live) {
        if (priorityMode(str(event.properties.partID)) === "microtask") return inMicrotask();
        if (wasEmpty && now - lastHybridMicrotaskAt >= FRAME_MS) {
          lastHybridMicrotaskAt = now;
          return inMicrotask();
        }
        return inFrame();
      }
      const session = eventSessionId(event);
      const open = options.openSessionId();
      if ((open !== null && session === open) || MICROTASK_TYPES.has(event.type)) return inMicrotask();
      inFrame();
    },
    flush,
    dispose() {
      disposed = true;
      items = [];
      if (frameHandle !== null) s.cancelFrame(frameHandle);
      frameHandle = null;
    },
  };
}
