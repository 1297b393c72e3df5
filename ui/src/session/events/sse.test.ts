import { describe, expect, it } from "vitest";
import {
  createStreamParser,
  readEventStream,
  readerRetryDelay,
  resubscribeDelay,
  subscribeEventStream,
  type ParserState,
  type ReadOptions,
  type StreamMessage,
} from "./sse";

function parse(chunks: string[], state: ParserState = { lastEventId: null, retryMs: 3000 }) {
  const out: StreamMessage[] = [];
  const parser = createStreamParser(state, (m) => out.push(m));
  for (const c of chunks) parser.push(c);
  return { out, state };
}

describe("event-stream parsing", () => {
  const cases: [string, string[], Partial<StreamMessage>[]][] = [
    ["one JSON event", ['data: {"type":"a","properties":{}}\n\n'], [{ event: "message", data: { type: "a", properties: {} } }]],
    ["split inside a line and between events", ["da", 'ta: {"x"', ":1}\n", "\ndata: 2\n", "\n"], [{ data: { x: 1 } }, { data: 2 }]],
    ["CRLF line ends", ["event: ping\r\ndata: 1\r\n\r\n"], [{ event: "ping", data: 1 }]],
    ["CRLF split between CR and LF", ["data: 1\r", "\n\r", "\ndata: 2\r\n\r\n"], [{ data: 1 }, { data: 2 }]],
    ["bare CR line ends", ["data: 1\r\rdata: 2\r\r"], [{ data: 1 }, { data: 2 }]],
    ["data lines joined with line feeds", ['data: {"a":\ndata: [1,\ndata: 2]}\n\n'], [{ data: { a: [1, 2] } }]],
    ["text that is not JSON stays text", ["data: hello\ndata: world\n\n"], [{ data: "hello\nworld" }]],
    ["comments and events without data are skipped", [": keep-alive\n\nevent: x\n\ndata:3\n\n"], [{ event: "message", data: 3 }]],
    ["unfinished event waits for its blank line", ["data: 1\n"], []],
  ];
  it.each(cases)("%s", (_name, chunks, expected) => {
    const { out } = parse(chunks);
    expect(out).toHaveLength(expected.length);
    expected.forEach((e, i) => expect(out[i]).toMatchObject(e));
  });

  it("remembers the last id and the retry delay across events", () => {
    const { out, state } = parse(["id: 41\ndata: 1\n\nretry: 750\ndata: 2\n\nid: 42\nretry: soon\ndata: 3\n\n"]);
    expect(out.map((m) => m.id)).toEqual(["41", "41", "42"]);
    expect(state).toEqual({ lastEventId: "42", retryMs: 750 });
  });
});

describe("retry delays", () => {
  it.each([
    [3000, 1, 3000],
    [3000, 2, 6000],
    [3000, 4, 24_000],
    [3000, 5, 30_000],
    [500, 3, 2000],
  ])("reader: delay %i, attempt %i waits %i ms", (delay, attempt, ms) => {
    expect(readerRetryDelay(delay, attempt)).toBe(ms);
  });
  it.each([
    [1, 1000],
    [2, 2000],
    [3, 4000],
    [4, 5000],
    [9, 5000],
  ])("subscriber: failure %i waits %i ms", (failures, ms) => {
    expect(resubscribeDelay(failures)).toBe(ms);
  });
});

const encoder = new TextEncoder();

/** A body serving the chunks, then ending or failing like a dropped connection. */
function body(chunks: string[], fail = false): ReadableStream<Uint8Array> {
  let next = 0;
  return new ReadableStream({
    pull(controller) {
      if (next < chunks.length) controller.enqueue(encoder.encode(chunks[next++]));
      else if (fail) controller.error(new TypeError("network connection lost"));
      else controller.close();
    },
  });
}

describe("reading the stream", () => {
  it("retries a dropped stream with Last-Event-ID and the server's retry delay, doubling per failure", async () => {
    const requests: Headers[] = [];
    const answers: (() => Response)[] = [
      () => new Response(body(["retry: 500\nid: e1\ndata: 1\n\n"], true)),
      () => new Response("unavailable", { status: 503 }),
      () => new Response(body(["id: e2\ndata: 2\n\n"])),
    ];
    const sleeps: number[] = [];
    const messages: StreamMessage[] = [];
    let drops = 0;
    const state: ParserState = { lastEventId: null, retryMs: 3000 };
    const options: ReadOptions = {
      url: "http://h/event",
      fetch: async (_input, init) => {
        requests.push(new Headers(init?.headers));
        return answers[requests.length - 1]();
      },
      headers: { Authorization: "Basic abc" },
      signal: new AbortController().signal,
      state,
      onMessage: (m) => messages.push(m),
      onDrop: () => void (drops += 1),
      sleep: async (ms) => void sleeps.push(ms),
    };
    await readEventStream(options);
    // Each loss is told before its wait; the normal end is the subscriber's to tell.
    expect(drops).toBe(2);
    expect(messages.map((m) => m.data)).toEqual([1, 2]);
    expect(requests.map((h) => h.get("last-event-id"))).toEqual([null, "e1", "e1"]);
    expect(requests.every((h) => h.get("authorization") === "Basic abc")).toBe(true);
    // The drop after an open stream is the first failure, the 503 the second.
    expect(sleeps).toEqual([500, 1000]);
  });

  it("stops when aborted while waiting for data", async () => {
    const controller = new AbortController();
    let pull: (() => void) | null = null;
    const never = new ReadableStream<Uint8Array>({
      pull: () =>
        new Promise<void>((resolve) => {
          pull = resolve;
        }),
    });
    const done = readEventStream({
      url: "http://h/event",
      fetch: async () => new Response(never),
      signal: controller.signal,
      state: { lastEventId: null, retryMs: 3000 },
      onMessage: () => {},
      sleep: async () => {},
    });
    await new Promise((r) => setTimeout(r, 0));
    controller.abort();
    await expect(done).resolves.toBeUndefined();
    expect(pull).not.toBeNull();
  });
});

describe("keeping the subscription", () => {
  it("waits 1 s doubling to 5 s per consecutive failure, and 1 s again after an open", async () => {
    const controller = new AbortController();
    const sleeps: number[] = [];
    const seen: string[] = [];
    let calls = 0;
    await subscribeEventStream({
      url: "http://h/event",
      fetch: async () => new Response(""),
      signal: controller.signal,
      onMessage: () => {},
      onOpen: () => void seen.push("open"),
      onDrop: () => void seen.push("drop"),
      sleep: async (ms) => {
        sleeps.push(ms);
        if (sleeps.length === 7) controller.abort();
      },
      read: async (o) => {
        calls += 1;
        // Fails four times, then opens and ends normally, then fails again.
        if (calls === 5) {
          o.onOpen?.();
          return;
        }
        throw new Error("cannot subscribe");
      },
    });
    expect(sleeps).toEqual([1000, 2000, 4000, 5000, 1000, 2000, 4000]);
    // A normal end is a loss too: the engine may have gone away.
    expect(seen).toEqual(["drop", "drop", "drop", "drop", "open", "drop", "drop", "drop"]);
  });
});
