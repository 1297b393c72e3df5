import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import type { Message, Part } from "@opencode-ai/sdk/v2/client";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { EngineConnection } from "../../engine/connection";
import { interfaceStore } from "../../core/store/appStore";
import { engineKeys } from "../../core/cacheKeys";
import type { MessageWithParts } from "../contracts";
import { setOpenSession } from "../openSession";
import { QueryObserver } from "@tanstack/react-query";
import { engineKey } from "../../core/cacheKeys";
import { bringsText, eventStreamUrl, refetchFailed, runStatusesRead, useEngineEvents } from "./useEngineEvents";
import { SHOWN_TEXT_KEY } from "../../core/shownText";
import type { FetchFn } from "./sse";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const connection = (auth: string | null): EngineConnection => ({
  workspace: { id: "w1", name: "w", path: "/w/a b", preset: "starter" },
  baseUrl: "http://127.0.0.1:4096/",
  directory: "/w/a b",
  auth,
});

const encoder = new TextEncoder();

/** Serves the chunks one read at a time, then fails like a dropped connection or stays open. */
function body(chunks: string[], end: "drop" | "open", signal?: AbortSignal | null): ReadableStream<Uint8Array> {
  let next = 0;
  return new ReadableStream({
    pull(controller) {
      if (next < chunks.length) return controller.enqueue(encoder.encode(chunks[next++]));
      if (end === "drop") return controller.error(new TypeError("connection lost"));
      return new Promise<void>((resolve) => signal?.addEventListener("abort", () => resolve()));
    },
  });
}

const deltaEvent = (delta: string) =>
  JSON.stringify({ type: "message.part.delta", properties: { sessionID: "s1", messageID: "m2", partID: "p1", field: "text", delta } });

type Statuses = Record<string, unknown> | null;

function Probe(props: {
  c: EngineConnection;
  fetch: FetchFn;
  generation?: number;
  readStatuses?: () => Promise<Statuses>;
  onDrop?: () => void;
}) {
  useEngineEvents(props.c, {
    leaveSession: () => {},
    fetch: props.fetch,
    engineGeneration: props.generation,
    readStatuses: props.readStatuses ?? (async () => ({})),
    onDrop: props.onDrop,
  });
  return null;
}

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  setOpenSession(null);
});

describe("events that bring answer text to the open session", () => {
  const delta = (sessionID: string, field: string, text: string) => ({
    type: "message.part.delta",
    properties: { sessionID, messageID: "m", partID: "p", field, delta: text },
  });
  const updated = (sessionID: string, type: string, text: string) => ({
    type: "message.part.updated",
    properties: { part: { id: "p", messageID: "m", sessionID, type, text } },
  });
  it.each([
    ["a text delta of the open session", delta("s1", "text", "Hi"), true],
    ["a text part update with text", updated("s1", "text", "Hi"), true],
    ["another session's delta", delta("s2", "text", "Hi"), false],
    ["an empty delta", delta("s1", "text", ""), false],
    ["a reasoning delta", delta("s1", "reasoning", "hmm"), false],
    ["an empty text part", updated("s1", "text", ""), false],
    ["a reasoning part", updated("s1", "reasoning", "hmm"), false],
    ["a status event", { type: "session.status", properties: { sessionID: "s1", status: { type: "busy" } } }, false],
  ])("%s", (_name, event, expected) => {
    expect(bringsText(event, "s1")).toBe(expected);
  });

  it("counts nothing while no session is open", () => {
    expect(bringsText(delta("s1", "text", "Hi"), null)).toBe(false);
  });

  it("leaves out the text of the person's own message", () => {
    const roleOf = (id: string) => (id === "m" ? "user" : "assistant");
    expect(bringsText(updated("s1", "text", "Write the report"), "s1", roleOf)).toBe(false);
    expect(bringsText(delta("s1", "text", "more"), "s1", roleOf)).toBe(false);
    expect(bringsText(delta("s1", "text", "more"), "s1", () => "assistant")).toBe(true);
  });
});

describe("engine events through the workbench hook", () => {
  it("streams odd chunks into the open session's messages and resumes with Last-Event-ID", async () => {
    const queryClient = new QueryClient();
    const c = connection("Basic dTpw");
    const part = { id: "p1", messageID: "m2", sessionID: "s1", type: "text", text: "" } as Part;
    const seed: MessageWithParts[] = [
      { info: { id: "m1", sessionID: "s1", role: "user", time: { created: 1 } } as Message, parts: [] },
      { info: { id: "m2", sessionID: "s1", role: "assistant", time: { created: 2 } } as Message, parts: [part] },
    ];
    queryClient.setQueryData(engineKeys.messages(c, "s1", 120), seed);
    setOpenSession("s1");

    const stream1 = `retry: 1\nid: 7\ndata: ${deltaEvent("Hel")}\n\nid: 8\ndata: ${deltaEvent("lo")}\r\n\r\n`;
    const stream2 = `data: {"type":"sync","name":"message.part.updated.1","data":{"sessionID":"s1","part":{"id":"p1","messageID":"m2","sessionID":"s1","type":"text","text":"Hello!"}}}\n\n`;
    const requests: { url: string; headers: Headers; signal: AbortSignal | null }[] = [];
    const fetch: FetchFn = async (input, init) => {
      const signal = init?.signal ?? null;
      requests.push({ url: input instanceof Request ? input.url : input.toString(), headers: new Headers(init?.headers), signal });
      if (requests.length === 1)
        return new Response(body([stream1.slice(0, 5), stream1.slice(5, 31), stream1.slice(31, 70), stream1.slice(70)], "drop"));
      return new Response(body([stream2.slice(0, 40), stream2.slice(40)], "open", signal));
    };

    root = createRoot(document.createElement("div"));
    act(() =>
      root!.render(
        <QueryClientProvider client={queryClient}>
          <Probe c={c} fetch={fetch} readStatuses={async () => ({})} />
        </QueryClientProvider>,
      ),
    );

    const text = () =>
      (queryClient.getQueryData<MessageWithParts[]>(engineKeys.messages(c, "s1", 120))![1].parts[0] as { text: string }).text;
    const seen: string[] = [];
    queryClient.getQueryCache().subscribe(() => {
      if (seen[seen.length - 1] !== text()) seen.push(text());
    });
    await vi.waitFor(() => expect(requests).toHaveLength(2));
    await vi.waitFor(() => expect(text()).toBe("Hello!"));
    expect(seen).toContain("Hello");
    expect(requests[0].url).toBe("http://127.0.0.1:4096/event?directory=%2Fw%2Fa+b");
    expect(requests.map((r) => r.headers.get("authorization"))).toEqual(["Basic dTpw", "Basic dTpw"]);
    expect(requests.map((r) => r.headers.get("last-event-id"))).toEqual([null, "8"]);
    // The user's message was not touched by the stream.
    expect(queryClient.getQueryData<MessageWithParts[]>(engineKeys.messages(c, "s1", 120))![0]).toBe(seed[0]);
  });

  it("follows the connection: same values keep the subscription, new authorization remakes it, none stops it", async () => {
    const queryClient = new QueryClient();
    const requests: { auth: string | null; signal: AbortSignal | null }[] = [];
    const fetch: FetchFn = async (_input, init) => {
      requests.push({ auth: new Headers(init?.headers).get("authorization"), signal: init?.signal ?? null });
      return new Response(body([], "open", init?.signal));
    };
    const view = (c: EngineConnection | null) => (
      <QueryClientProvider client={queryClient}>{c ? <Probe c={c} fetch={fetch} /> : <NoConnection fetch={fetch} />}</QueryClientProvider>
    );
    root = createRoot(document.createElement("div"));
    act(() => root!.render(view(connection("Bearer a"))));
    await vi.waitFor(() => expect(requests).toHaveLength(1));
    act(() => root!.render(view(connection("Bearer a"))));
    act(() => root!.render(view(connection("Bearer b"))));
    await vi.waitFor(() => expect(requests).toHaveLength(2));
    expect(requests.map((r) => [r.auth, r.signal?.aborted])).toEqual([
      ["Bearer a", true],
      ["Bearer b", false],
    ]);
    act(() => root!.render(view(null)));
    expect(requests[1].signal?.aborted).toBe(true);
  });

  it("the words shown of an unfinished answer are kept on this machine when the subscription stops before it sees a drop", async () => {
    window.localStorage.removeItem(SHOWN_TEXT_KEY);
    const queryClient = new QueryClient();
    const c = connection(null);
    const part = { id: "p1", messageID: "m2", sessionID: "s1", type: "text", text: "w0 w1 w2", time: { start: 1 } } as Part;
    queryClient.setQueryData(engineKeys.messages(c, "s1", 120), [
      { info: { id: "m2", sessionID: "s1", role: "assistant", time: { created: 2 } } as Message, parts: [part] },
    ]);
    setOpenSession("s1");
    const fetch: FetchFn = async (_input, init) => new Response(body([], "open", init?.signal));
    root = createRoot(document.createElement("div"));
    act(() =>
      root!.render(
        <QueryClientProvider client={queryClient}>
          <Probe c={c} fetch={fetch} />
        </QueryClientProvider>,
      ),
    );
    expect(window.localStorage.getItem(SHOWN_TEXT_KEY)).toBeNull();
    // The engine was seen down (or replaced): the hook stops the stream itself.
    act(() => root!.render(<QueryClientProvider client={queryClient}>{null}</QueryClientProvider>));
    expect(window.localStorage.getItem(SHOWN_TEXT_KEY)).toContain("w0 w1 w2");
    window.localStorage.removeItem(SHOWN_TEXT_KEY);
  });

  it("after a drop, the engine's state is read again: ended runs settle, the open session's data is refetched", async () => {
    const queryClient = new QueryClient();
    const c = connection(null);
    const store = interfaceStore();
    store.getState().setSessionStatus("s1", "running");
    store.getState().setSessionStatus("s3", "error");
    store.getState().setActiveRunSessionId("s1");
    queryClient.setQueryData(engineKeys.messages(c, "s1", 120), []);
    queryClient.setQueryData(engineKeys.sessions(c), []);
    setOpenSession("s1");
    let opens = 0;
    const fetch: FetchFn = async (_input, init) => {
      opens += 1;
      return new Response(body(["retry: 1\n\n"], opens === 1 ? "drop" : "open", init?.signal));
    };
    const readStatuses = vi.fn(async (): Promise<Statuses> => ({ s2: { type: "busy" }, s4: { type: "idle" } }));
    const onDrop = vi.fn();
    root = createRoot(document.createElement("div"));
    act(() =>
      root!.render(
        <QueryClientProvider client={queryClient}>
          <Probe c={c} fetch={fetch} readStatuses={readStatuses} onDrop={onDrop} />
        </QueryClientProvider>,
      ),
    );
    // Once on the first open, once on the open after the drop.
    await vi.waitFor(() => expect(readStatuses).toHaveBeenCalledTimes(2), { timeout: 4000 });
    await vi.waitFor(() => expect(store.getState().sessionStatusById).toEqual({ s2: "running", s3: "error" }));
    expect(onDrop).toHaveBeenCalledTimes(1);
    // The engine's own run is the one now shown as running; the error mark is not the engine's to clear.
    expect(store.getState().composer.activeRunSessionId).toBe("s2");
    expect(queryClient.getQueryState(engineKeys.messages(c, "s1", 120))?.isInvalidated).toBe(true);
    expect(queryClient.getQueryState(engineKeys.sessions(c))?.isInvalidated).toBe(true);
  });

  it("every open reads the run statuses; only a subscription to another engine process reads the data again", async () => {
    const queryClient = new QueryClient();
    const c = connection(null);
    const requests: (AbortSignal | null)[] = [];
    const fetch: FetchFn = async (_input, init) => {
      requests.push(init?.signal ?? null);
      return new Response(body([": hello\n\n"], "open", init?.signal));
    };
    const readStatuses = vi.fn(async (): Promise<Statuses> => ({}));
    const view = (generation: number) => (
      <QueryClientProvider client={queryClient}>
        <Probe c={c} fetch={fetch} generation={generation} readStatuses={readStatuses} />
      </QueryClientProvider>
    );
    root = createRoot(document.createElement("div"));
    queryClient.setQueryData(engineKeys.sessions(c), []);
    act(() => root!.render(view(100)));
    await vi.waitFor(() => expect(readStatuses).toHaveBeenCalledTimes(1));
    await new Promise((r) => setTimeout(r, 20));
    expect(runStatusesRead.getState().read).toBe(true);
    expect(queryClient.getQueryState(engineKeys.sessions(c))?.isInvalidated).toBe(false);
    act(() => root!.render(view(101)));
    await vi.waitFor(() => expect(requests).toHaveLength(2));
    expect(requests[0]?.aborted).toBe(true);
    await vi.waitFor(() => expect(readStatuses).toHaveBeenCalledTimes(2));
    await vi.waitFor(() => expect(queryClient.getQueryState(engineKeys.sessions(c))?.isInvalidated).toBe(true));
  });

  it("the stream URL carries the directory only once", () => {
    expect(eventStreamUrl({ ...connection(null), baseUrl: "http://h/opencode", directory: null })).toBe("http://h/opencode/event");
  });
});

function NoConnection({ fetch }: { fetch: FetchFn }) {
  useEngineEvents(null, { leaveSession: () => {}, fetch });
  return null;
}

describe("reads that failed while the engine was loading", () => {
  it("are made again when the stream opens: only this engine's failed reads that a screen shows", async () => {
    const c = connection(null);
    const other = { ...c, baseUrl: "http://127.0.0.1:5999" };
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const calls: string[] = [];
    let failing = true;
    const watch = (name: string, key: readonly unknown[]) => {
      const observer = new QueryObserver(qc, {
        queryKey: key,
        queryFn: async () => {
          calls.push(name);
          if (failing && name !== "fine") throw new Error("Request timed out.");
          return name;
        },
      });
      observer.subscribe(() => {});
      return observer;
    };
    const agents = watch("agents", engineKey("agents", c));
    watch("fine", engineKey("config", c));
    watch("elsewhere", engineKey("agents", other));
    await vi.waitFor(() => expect(agents.getCurrentResult().status).toBe("error"));
    await vi.waitFor(() => expect(calls.length).toBe(3));
    // Not shown anywhere: left alone.
    await qc.fetchQuery({ queryKey: engineKey("providers", c), queryFn: () => Promise.reject(new Error("x")) }).catch(() => {});
    failing = false;
    calls.length = 0;
    refetchFailed(qc, c);
    await vi.waitFor(() => expect(agents.getCurrentResult().data).toBe("agents"));
    expect(calls).toEqual(["agents"]);
  });
});
