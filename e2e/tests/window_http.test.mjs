// The window's HTTP service from inside the real page (GTK web view under Xvfb): a streamed answer reaches the
// page piece by piece while the upstream still holds the rest, and aborting a request closes the upstream.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { after, before, describe, test } from "node:test";
import { pageScript, startWindowHarness } from "../lib/window_app.mjs";

const haveXvfb = spawnSync("sh", ["-c", "command -v Xvfb"]).status === 0;

// Upstream: /stream sends one frame per `release()`; /held sends one frame and then waits, noting when its
// client goes away.
async function startUpstream() {
  const streams = [];
  let heldClosed = null;
  const heldClosedPromise = new Promise((r) => (heldClosed = r));
  const server = createServer((req, res) => {
    if (req.url === "/stream") {
      res.writeHead(200, { "Content-Type": "text/event-stream", "X-Upstream": "yes" });
      res.flushHeaders();
      streams.push(res);
      return;
    }
    if (req.url === "/held") {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write("data: first\n\n");
      req.socket.on("close", () => heldClosed());
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  let sent = 0;
  return {
    url: (p) => `http://127.0.0.1:${server.address().port}${p}`,
    release(end = false) {
      sent += 1;
      for (const res of streams) {
        res.write(`data: frame-${sent}\n\n`);
        if (end) res.end();
      }
    },
    heldClosed: heldClosedPromise,
    close: () => new Promise((r) => (server.closeAllConnections(), server.close(r))),
  };
}

function steps(upstream) {
  return `
    const res = await bridge.fetch({ method: "GET", url: ${JSON.stringify(upstream.url("/stream"))}, headers: [], body: null });
    await report({ stage: "head", status: res.status, upstream: res.headers.get("x-upstream") });
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      await report({ stage: "chunk", text: decoder.decode(value) });
    }
    await report({ stage: "end" });

    const controller = new AbortController();
    const held = await bridge.fetch({ method: "GET", url: ${JSON.stringify(upstream.url("/held"))}, headers: [], body: null }, controller.signal);
    const heldReader = held.body.getReader();
    const first = await heldReader.read();
    controller.abort();
    const after = await heldReader.read().then(() => "no error", (e) => String(e.message ?? e));
    await report({ stage: "aborted", first: new TextDecoder().decode(first.value), after });

    const refused = await bridge.fetch({ method: "GET\\r\\nX-Injected: 1", url: ${JSON.stringify(upstream.url("/stream"))}, headers: [], body: null })
      .then(() => "no error", (e) => String(e.message ?? e));
    await report({ stage: "refused", refused });`;
}

describe("window HTTP service", { skip: haveXvfb ? false : "needs Xvfb" }, () => {
  let harness;
  let upstream;
  let win;
  const nextReport = (stage, timeoutMs = 30000) => win.nextReport(stage, timeoutMs);

  before(async () => {
    harness = await startWindowHarness();
    upstream = await startUpstream();
    win = harness.startWindow(pageScript(steps(upstream)));
  });

  after(async () => {
    await harness?.stop();
    await upstream?.close();
  });

  test("a streamed answer reaches the page frame by frame", async () => {
    const head = await nextReport("head");
    assert.deepEqual(head, { stage: "head", status: 200, upstream: "yes" });
    for (let i = 1; i <= 3; i++) {
      const before = win.reports.filter((r) => r.stage === "chunk").length;
      upstream.release(i === 3);
      const end = Date.now() + 15000;
      while (win.reports.filter((r) => r.stage === "chunk").length === before && Date.now() < end)
        await new Promise((r) => setTimeout(r, 20));
      const chunks = win.reports.filter((r) => r.stage === "chunk").map((r) => r.text).join("");
      assert.ok(chunks.endsWith(`data: frame-${i}\n\n`), `frame ${i} arrives before the upstream sends the next: ${JSON.stringify(chunks)}`);
    }
    await nextReport("end");
  });

  test("aborting a request fails its body with Request cancelled and closes the upstream", async () => {
    const aborted = await nextReport("aborted");
    assert.equal(aborted.first, "data: first\n\n");
    assert.equal(aborted.after, "Request cancelled");
    const closed = await Promise.race([upstream.heldClosed.then(() => true), new Promise((r) => setTimeout(() => r(false), 10000))]);
    assert.equal(closed, true, "the upstream connection is closed after the abort");
  });

  test("a method carrying a line break is refused in the relay's words", async () => {
    const refused = await nextReport("refused");
    assert.match(refused.refused, /^Invalid HTTP method: "GET\\r\\nX-INJECTED: 1"/);
  });
});
