// Reader of the engine's server-sent event stream, over any fetch-like transport.
import { createSseParser, parseEventData, type SseState } from "../../bridge/sse";
import type { FetchFn } from "../../bridge/types";

export type { FetchFn };

export interface StreamMessage {
  /** The "event:" name, "message" when none was given. */
  event: string;
  /** The joined "data:" lines parsed as JSON, or the text itself when it is not JSON. */
  data: unknown;
  id: string | null;
}

export const DEFAULT_RETRY_MS = 3000;
export const MAX_RETRY_MS = 30_000;
export const RESUBSCRIBE_FIRST_MS = 1000;
export const RESUBSCRIBE_MAX_MS = 5000;

/** Wait before the reader's attempt-th retry of a transport failure. */
export function readerRetryDelay(delay: number, attempt: number): number {
  return Math.min(delay * 2 ** (attempt - 1), MAX_RETRY_MS);
}

/** Wait of the subscriber after `failures` consecutive ends or failures (1 for the first). */
export function resubscribeDelay(failures: number): number {
  return Math.min(RESUBSCRIBE_FIRST_MS * 2 ** (failures - 1), RESUBSCRIBE_MAX_MS);
}

export type ParserState = SseState;

/** The stream parser with each event's data read as JSON, for the engine's events. */
export function createStreamParser(state: ParserState, emit: (message: StreamMessage) => void) {
  const parser = createSseParser(state);
  return {
    push(chunk: Uint8Array | string) {
      for (const e of parser.push(chunk)) emit({ event: e.event, data: parseEventData(e.data), id: e.id ?? null });
    },
  };
}

export interface ReadOptions {
  url: string;
  fetch: FetchFn;
  headers?: Record<string, string>;
  signal: AbortSignal;
  state: ParserState;
  onMessage: (message: StreamMessage) => void;
  /** Called each time a response opens with a readable body. */
  onOpen?: () => void;
  /** Called whenever the stream is lost (a failure to connect or to read, or its end), before the wait. */
  onDrop?: () => void;
  sleep?: (ms: number, signal: AbortSignal) => Promise<void>;
}

export function abortableSleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener("abort", done, { once: true });
  });
}

async function readBody(response: Response, options: ReadOptions): Promise<void> {
  const reader = response.body!.getReader();
  const parser = createStreamParser(options.state, options.onMessage);
  const cancel = () => void reader.cancel().catch(() => {});
  options.signal.addEventListener("abort", cancel, { once: true });
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      parser.push(value);
    }
  } finally {
    options.signal.removeEventListener("abort", cancel);
  }
}

/**
 * Reads the stream until it ends normally or the signal aborts. A failure to connect or to
 * read is retried with a doubling delay; "id:" comes back as `Last-Event-ID` on each retry.
 */
export async function readEventStream(options: ReadOptions): Promise<void> {
  const sleep = options.sleep ?? abortableSleep;
  // Consecutive failures; a stream that opened starts the count again.
  let attempt = 0;
  while (!options.signal.aborted) {
    try {
      const headers = new Headers(options.headers);
      headers.set("Accept", "text/event-stream");
      if (options.state.lastEventId !== null) headers.set("Last-Event-ID", options.state.lastEventId);
      const response = await options.fetch(options.url, { method: "GET", headers, signal: options.signal });
      if (!response.ok) throw new Error(`Event stream answered ${response.status}`);
      if (!response.body) throw new Error("Event stream has no body");
      options.onOpen?.();
      attempt = 0;
      await readBody(response, options);
      return;
    } catch {
      if (options.signal.aborted) return;
      options.onDrop?.();
      attempt += 1;
      await sleep(readerRetryDelay(options.state.retryMs, attempt), options.signal);
    }
  }
}

export interface SubscribeOptions extends Omit<ReadOptions, "state"> {
  /** Overrides the reader; tests use it to fail the subscription itself. */
  read?: (options: ReadOptions) => Promise<void>;
}

/**
 * Keeps one subscription alive until the signal aborts: after a normal end or a failure it
 * waits 1 s, doubling per consecutive failure up to 5 s, back to 1 s once a subscription opened.
 */
export async function subscribeEventStream(options: SubscribeOptions): Promise<void> {
  const sleep = options.sleep ?? abortableSleep;
  const read = options.read ?? readEventStream;
  const state: ParserState = { lastEventId: null, retryMs: DEFAULT_RETRY_MS };
  let failures = 0;
  while (!options.signal.aborted) {
    try {
      await read({
        ...options,
        state,
        onOpen: () => {
          failures = 0;
          options.onOpen?.();
        },
      });
    } catch {
      // Reported only by reconnecting.
    }
    if (options.signal.aborted) return;
    options.onDrop?.();
    failures += 1;
    await sleep(resubscribeDelay(failures), options.signal);
  }
}
