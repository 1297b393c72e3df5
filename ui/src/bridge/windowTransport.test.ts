import { afterEach, describe, expect, it } from "vitest";
import { createWindowTransport, postReady } from "./windowTransport";

function setup() {
  const sent: Record<string, unknown>[] = [];
  const handler = { postMessage: (m: string) => sent.push(JSON.parse(m)) };
  const bridge = createWindowTransport(handler, window);
  const native = window.__lanternaNative!;
  return { sent, bridge, native };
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

  it("HTTP: head, chunks in order, end", async () => {
    const { sent, bridge, native } = setup();
    const p = bridge.fetch({
      method: "POST",
      url: "http://127.0.0.1:4096/x",
      headers: [["a", "b"]],
      body: new Uint8Array([104, 105]),
    });
    expect(sent[0]).toEqual({
      id: 1,
      kind: "http",
      request: { method: "POST", url: "http://127.0.0.1:4096/x", headers: [["a", "b"]], body: btoa("hi") },
    });
    native.httpHead(1, 200, [["content-type", "text/plain"]]);
    const res = await p;
    native.httpChunk(1, btoa("hel"));
    native.httpChunk(1, btoa("lo"));
    native.httpEnd(1, null);
    expect(res.headers.get("content-type")).toBe("text/plain");
    expect(await res.text()).toBe("hello");
  });

  it("HTTP: a failure before the head rejects; after it the body errors", async () => {
    const { bridge, native } = setup();
    const early = bridge.fetch({ method: "GET", url: "http://x/", headers: [], body: null });
    native.httpEnd(1, "connection refused");
    await expect(early).rejects.toThrow("connection refused");

    const late = bridge.fetch({ method: "GET", url: "http://x/", headers: [], body: null });
    native.httpHead(2, 200, []);
    const res = await late;
    native.httpChunk(2, btoa("par"));
    native.httpEnd(2, "connection reset");
    await expect(res.text()).rejects.toThrow("connection reset");
  });

  it.each([101, 103, 204, 205, 304])("HTTP: status %i has no body", async (status) => {
    const { bridge, native } = setup();
    const p = bridge.fetch({ method: "GET", url: "http://x/", headers: [], body: null });
    native.httpHead(1, status, []);
    native.httpEnd(1, null);
    const res = await p;
    expect(res.status).toBe(status);
    expect(res.body).toBeNull();
  });

  it("HTTP: cancelling sends httpCancel and fails with Request cancelled", async () => {
    const { sent, bridge, native } = setup();
    const controller = new AbortController();
    const p = bridge.fetch({ method: "GET", url: "http://x/", headers: [], body: null }, controller.signal);
    controller.abort();
    await expect(p).rejects.toThrow("Request cancelled");
    expect(sent[1]).toEqual({ id: 1, kind: "httpCancel" });
    // Native's own confirmation afterwards changes nothing.
    native.httpEnd(1, "Request cancelled");

    const c2 = new AbortController();
    const q = bridge.fetch({ method: "GET", url: "http://x/", headers: [], body: null }, c2.signal);
    native.httpHead(2, 200, []);
    const res = await q;
    c2.abort();
    await expect(res.text()).rejects.toThrow("Request cancelled");
  });

  it("ready is posted as its own message", () => {
    const sent: string[] = [];
    window.webkit = { messageHandlers: { lanterna: { postMessage: (m: string) => sent.push(m) } } };
    postReady(window);
    expect(sent).toEqual(['{"kind":"ready"}']);
  });
});
