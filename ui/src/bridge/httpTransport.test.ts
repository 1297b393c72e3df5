import { afterEach, describe, expect, it, vi } from "vitest";
import { createHttpTransport, SERVE_TOKEN_KEY, takeServeToken } from "./httpTransport";

type Call = { url: string; init: RequestInit };

function fakeFetch(handler: (url: string, init: RequestInit) => Response | Promise<Response>) {
  const calls: Call[] = [];
  const fn = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = input instanceof Request ? input.url : input.toString();
    calls.push({ url, init });
    if (init.signal?.aborted) throw new DOMException("aborted", "AbortError");
    return handler(url, init);
  });
  return { fn, calls };
}

const json = (status: number, value: unknown, headers: Record<string, string> = {}) =>
  new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json", ...headers } });

function chunkedStream(chunks: string[]) {
  const enc = new TextEncoder();
  return new ReadableStream<Uint8Array>({
    start(controller) {
      for (const c of chunks) controller.enqueue(enc.encode(c));
      controller.close();
    },
  });
}

const authOf = (c: Call) => new Headers(c.init.headers).get("authorization");

describe("commands over HTTP", () => {
  it("posts JSON args with the bearer token and returns the JSON answer", async () => {
    const { fn, calls } = fakeFetch(() => json(200, { workspaces: [] }));
    const bridge = createHttpTransport({ origin: "http://127.0.0.1:9000/", token: "t0k", fetch: fn });
    expect(await bridge.invoke("workspace_bootstrap", { a: 1 })).toEqual({ workspaces: [] });
    expect(calls[0].url).toBe("http://127.0.0.1:9000/ipc/workspace_bootstrap");
    expect(calls[0].init.method).toBe("POST");
    expect(authOf(calls[0])).toBe("Bearer t0k");
    expect(JSON.parse(calls[0].init.body as string)).toEqual({ a: 1 });
  });

  it.each([
    ["command error", json(500, { error: "Workspace not found: ws_1" }), "Workspace not found: ws_1"],
    ["unknown command", json(400, { error: "Unknown command: nope" }), "Unknown command: nope"],
    ["plain-text 401", new Response("unauthorized", { status: 401 }), "unauthorized"],
    ["empty 401", new Response(null, { status: 401 }), "HTTP 401"],
  ])("rejects with the error string: %s", async (_n, res, message) => {
    const { fn } = fakeFetch(() => res);
    const bridge = createHttpTransport({ origin: "http://h", token: "t", fetch: fn });
    await expect(bridge.invoke("x", {})).rejects.toBe(message);
  });

  it("network failure rejects with its message", async () => {
    const fn = vi.fn().mockRejectedValue(new TypeError("Failed to fetch"));
    const bridge = createHttpTransport({ origin: "http://h", token: "t", fetch: fn });
    await expect(bridge.invoke("x", {})).rejects.toBe("Failed to fetch");
  });

  it("shell services use their own route", async () => {
    const { fn, calls } = fakeFetch(() => json(200, null));
    const bridge = createHttpTransport({ origin: "http://h", token: "t", fetch: fn });
    expect(await bridge.shell("dialog.open_folder", { title: "x" })).toBeNull();
    expect(calls[0].url).toBe("http://h/ipc-shell/dialog.open_folder");
    expect(authOf(calls[0])).toBe("Bearer t");
  });
});

describe("events over a fetched stream", () => {
  it("sends the token, parses events split across chunks and dispatches by name", async () => {
    const { fn, calls } = fakeFetch(
      (_url, init) =>
        new Response(
          chunkedStream([
            "event: lanterna:deep-",
            'link-native\ndata: ["lanterna://a"',
            ']\n\nevent: lanterna://sandbox-create-progress\r\ndata: {"runId":"r1"}\r',
            "\n\r\n",
          ]).pipeThrough(new TransformStream(), { signal: init.signal ?? undefined }),
          { status: 200, headers: { "content-type": "text/event-stream" } },
        ),
    );
    const bridge = createHttpTransport({ origin: "http://h", token: "sek", fetch: fn, reconnectDelayMs: () => 60_000 });
    const links: unknown[] = [];
    const progress: unknown[] = [];
    const off1 = bridge.listen("lanterna:deep-link-native", (p) => links.push(p));
    const off2 = bridge.listen("lanterna://sandbox-create-progress", (p) => progress.push(p));
    await vi.waitFor(() => expect(progress).toHaveLength(1));
    expect(links).toEqual([["lanterna://a"]]);
    expect(progress).toEqual([{ runId: "r1" }]);
    expect(calls).toHaveLength(1);
    expect(calls[0].url).toBe("http://h/ipc/events");
    expect(authOf(calls[0])).toBe("Bearer sek");
    off1();
    off2();
    expect(calls[0].init.signal?.aborted).toBe(true);
  });

  it("reconnects after the stream fails", async () => {
    let n = 0;
    const { fn } = fakeFetch(() => {
      n++;
      if (n === 1) return new Response("nope", { status: 500 });
      return new Response(chunkedStream(["event: e\ndata: 7\n\n"]), { status: 200 });
    });
    const bridge = createHttpTransport({ origin: "http://h", token: "t", fetch: fn, reconnectDelayMs: () => 1 });
    const got: unknown[] = [];
    const off = bridge.listen("e", (p) => got.push(p));
    await vi.waitFor(() => expect(got).toContain(7));
    off();
  });
});

describe("native HTTP service over /ipc-http", () => {
  it("relays the request and streams the upstream answer", async () => {
    const { fn, calls } = fakeFetch(
      () =>
        new Response(chunkedStream(["hel", "lo"]), {
          status: 200,
          headers: {
            "x-lanterna-status": "201",
            "x-lanterna-headers": JSON.stringify([
              ["content-type", "text/plain"],
              ["x-a", "1"],
            ]),
          },
        }),
    );
    const bridge = createHttpTransport({ origin: "http://h", token: "t", fetch: fn });
    const res = await bridge.fetch({
      method: "POST",
      url: "http://127.0.0.1:4096/session",
      headers: [["content-type", "application/json"]],
      body: new TextEncoder().encode('{"x":1}'),
    });
    expect(res.status).toBe(201);
    expect(res.headers.get("x-a")).toBe("1");
    expect(await res.text()).toBe("hello");
    expect(calls[0].url).toBe("http://h/ipc-http");
    expect(authOf(calls[0])).toBe("Bearer t");
    expect(JSON.parse(calls[0].init.body as string)).toEqual({
      method: "POST",
      url: "http://127.0.0.1:4096/session",
      headers: [["content-type", "application/json"]],
      body: btoa('{"x":1}'),
    });
  });

  it.each([204, 205, 304, 101, 103])("status %i has no body", async (status) => {
    const { fn } = fakeFetch(
      () =>
        new Response("ignored", {
          status: 200,
          headers: { "x-lanterna-status": String(status), "x-lanterna-headers": "[]" },
        }),
    );
    const bridge = createHttpTransport({ origin: "http://h", token: "t", fetch: fn });
    const res = await bridge.fetch({ method: "GET", url: "http://x/", headers: [], body: null });
    expect(res.status).toBe(status);
    expect(res.body).toBeNull();
  });

  it("a request that cannot be made fails with the native error", async () => {
    const { fn } = fakeFetch(() => json(502, { error: "connection refused" }));
    const bridge = createHttpTransport({ origin: "http://h", token: "t", fetch: fn });
    await expect(bridge.fetch({ method: "GET", url: "http://x/", headers: [], body: null })).rejects.toThrow("connection refused");
  });

  it("a cancelled request fails with Request cancelled", async () => {
    const { fn } = fakeFetch(() => new Promise<Response>(() => {}));
    const fetchFn = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const pending = fn(input, init);
      return new Promise<Response>((resolve, reject) => {
        init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
        void pending.then(resolve);
      });
    });
    const bridge = createHttpTransport({ origin: "http://h", token: "t", fetch: fetchFn });
    const controller = new AbortController();
    const p = bridge.fetch({ method: "GET", url: "http://x/", headers: [], body: null }, controller.signal);
    controller.abort();
    await expect(p).rejects.toThrow("Request cancelled");
  });
});

describe("serve token", () => {
  afterEach(() => {
    sessionStorage.clear();
    history.replaceState(null, "", "/");
  });

  it("takes #token= out of the address and keeps it for the tab", () => {
    history.replaceState(null, "", "/session?x=1#token=abc%2Fdef");
    expect(takeServeToken(window)).toBe("abc/def");
    expect(location.hash).toBe("");
    expect(location.pathname + location.search).toBe("/session?x=1");
    expect(sessionStorage.getItem(SERVE_TOKEN_KEY)).toBe("abc/def");
    expect(takeServeToken(window)).toBe("abc/def");
  });

  it("no token anywhere means no http transport", () => {
    expect(takeServeToken(window)).toBeNull();
  });
});
