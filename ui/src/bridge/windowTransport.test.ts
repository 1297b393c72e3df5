import { afterEach, describe, expect, it, vi } from "vitest";
import { createWindowTransport, postReady } from "./windowTransport";

type FetchFn = (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;

function setup(fetchFn?: FetchFn) {
  const sent: Record<string, unknown>[] = [];
  const handler = { postMessage: (m: string) => sent.push(JSON.parse(m) as Record<string, unknown>) };
  const bridge = createWindowTransport(handler, window, fetchFn);
  const native = window.__lanternaNative!;
  return { sent, bridge, native };
}

const bytes = (text: string) => new TextEncoder().encode(text);

/** The relay's head frame: 4-byte big-endian length, then JSON. */
function head(value: unknown): Uint8Array {
  const json = bytes(JSON.stringify(value));
  const out = new Uint8Array(4 + json.length);
  new DataView(out.buffer).setUint32(0, json.length);
  out.set(json, 4);
  return out;
}

/** A relay answer delivering `parts` one read at a time, optionally breaking off afterwards. */
function relayAnswer(parts: Uint8Array[], breakOff = false): Response {
  let i = 0;
  const body = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (i < parts.length) controller.enqueue(parts[i++]);
      else if (breakOff) controller.error(new TypeError("Load failed"));
      else controller.close();
    },
  });
  return new Response(body, { status: 200 });
}

afterEach(() => {
  delete window.__lanternaNative;
  delete window.webkit;
});

describe("window transport", () => {
  it("invoke and shell post their messages and resolve with the answer", async () => {
    const { sent, bridge, native } = setup();
    const a = bridge.invoke("engine_info", {});
    const b = bridge.shell("dialog.open_folder", { title: "t" });
    expect(sent).toEqual([
      { id: 1, kind: "invoke", command: "engine_info", args: {} },
      { id: 2, kind: "shell", service: "dialog.open_folder", args: { title: "t" } },
    ]);
    native.resolve(2, true, "/home/me");
    native.resolve(1, true, '{"running":false}');
    expect(await a).toEqual({ running: false });
    expect(await b).toBe("/home/me");
  });

  it("a failed command rejects with the error string; unknown ids are ignored", async () => {
    const { bridge, native } = setup();
    const p = bridge.invoke("workspace_forget", { workspaceId: "x" });
    native.resolve(99, true, "{}");
    native.resolve(1, false, "Workspace not found: x");
    await expect(p).rejects.toBe("Workspace not found: x");
  });

  it("events reach their listeners until they unsubscribe", () => {
    const { bridge, native } = setup();
    const got: unknown[] = [];
    const off = bridge.listen("lanterna:deep-link-native", (p) => got.push(p));
    native.emit("lanterna:deep-link-native", ["lanterna://a"]);
    native.emit("lanterna:deep-link-native", '["lanterna://b"]');
    native.emit("other", 1);
    off();
    native.emit("lanterna:deep-link-native", ["lanterna://c"]);
    expect(got).toEqual([["lanterna://a"], ["lanterna://b"]]);
  });

  it("HTTP: the request goes to the relay path, described in a header, body as bytes", async () => {
    const seen: { url: string; init: RequestInit }[] = [];
    const fetchFn = vi.fn(async (url: RequestInfo | URL, init?: RequestInit) => {
      seen.push({ url: url instanceof Request ? url.url : url.toString(), init: init! });
      return relayAnswer([head({ status: 200, headers: [["content-type", "text/plain"]] }), bytes("hel"), bytes("lo")]);
    });
    const { bridge } = setup(fetchFn);
    const res = await bridge.fetch({
      method: "POST",
      url: "http://127.0.0.1:4096/x",
      headers: [["a", "b"]],
      body: new Uint8Array([104, 105]),
    });
    expect(seen[0].url).toBe("/__lanterna/http");
    expect(seen[0].init.method).toBe("POST");
    const description: unknown = JSON.parse(decodeURIComponent((seen[0].init.headers as Record<string, string>)["x-lanterna-request"]));
    expect(description).toEqual({ method: "POST", url: "http://127.0.0.1:4096/x", headers: [["a", "b"]] });
    expect(Array.from(seen[0].init.body as Uint8Array)).toEqual([104, 105]);
    expect(res.status).toBe(200);
    expect(res.headers.get("content-type")).toBe("text/plain");
    expect(await res.text()).toBe("hello");
  });

  it("HTTP: a head split across reads, and body bytes in the head's read", async () => {
    const frame = head({ status: 201, headers: [] });
    const joined = new Uint8Array([...frame, ...bytes("ab")]);
    const parts = [joined.subarray(0, 2), joined.subarray(2, 7), joined.subarray(7), bytes("c")];
    const { bridge } = setup(async () => relayAnswer(parts));
    const res = await bridge.fetch({ method: "GET", url: "http://x/", headers: [], body: null });
    expect(res.status).toBe(201);
    expect(await res.text()).toBe("abc");
  });

  it("HTTP: a failure before the head rejects with its text; after it the body errors", async () => {
    const early = setup(async () => relayAnswer([head({ error: "Failed to send request: connection refused" })]));
    await expect(early.bridge.fetch({ method: "GET", url: "http://x/", headers: [], body: null })).rejects.toThrow(
      "Failed to send request: connection refused",
    );
    const late = setup(async () => relayAnswer([head({ status: 200, headers: [] }), bytes("par")], true));
    const res = await late.bridge.fetch({ method: "GET", url: "http://x/", headers: [], body: null });
    await expect(res.text()).rejects.toThrow("Failed to read response");
  });

  it.each([101, 103, 204, 205, 304])("HTTP: status %i has no body", async (status) => {
    const { bridge } = setup(async () => relayAnswer([head({ status, headers: [] })]));
    const res = await bridge.fetch({ method: "GET", url: "http://x/", headers: [], body: null });
    expect(res.status).toBe(status);
    expect(res.body).toBeNull();
  });

  it("HTTP: aborting passes the signal to the load and fails with Request cancelled", async () => {
    let loadSignal: AbortSignal | undefined;
    const { bridge } = setup(
      (_url: RequestInfo | URL, init?: RequestInit) =>
        new Promise<Response>((_resolve, reject) => {
          loadSignal = init?.signal ?? undefined;
          loadSignal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
        }),
    );
    const controller = new AbortController();
    const p = bridge.fetch({ method: "GET", url: "http://x/", headers: [], body: null }, controller.signal);
    controller.abort();
    await expect(p).rejects.toThrow("Request cancelled");
    expect(loadSignal?.aborted).toBe(true);

    const already = new AbortController();
    already.abort();
    await expect(bridge.fetch({ method: "GET", url: "http://x/", headers: [], body: null }, already.signal)).rejects.toThrow(
      "Request cancelled",
    );
  });

  it("ready is posted as its own message", () => {
    const sent: string[] = [];
    window.webkit = { messageHandlers: { lanterna: { postMessage: (m: string) => sent.push(m) } } };
    postReady(window);
    expect(sent).toEqual(['{"kind":"ready"}']);
  });
});
