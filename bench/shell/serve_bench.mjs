// Headless figures: bridge round trip of a trivial command, HTTP service throughput and added per-chunk
// latency against a direct fetch of the same local server, and the idle RSS of the serve process.
// Usage: LANTERNA_BIN=build-shell/lanterna node bench/shell/serve_bench.mjs
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { startServe } from "../../e2e/lib/serve.mjs";
import { sendBytes } from "../../e2e/lib/upstream.mjs";
import { ms, percentile } from "./stats.mjs";

const ROUND_TRIPS = Number(process.env.ROUND_TRIPS ?? 2000);
const BYTES = Number(process.env.BYTES ?? 256 * 1024 * 1024);
const FRAMES = Number(process.env.FRAMES ?? 400);

function rssMb(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
}

async function startUpstream() {
  const streams = new Set();
  const server = createServer((req, res) => {
    if (req.url.startsWith("/bytes/")) {
      return sendBytes(res, Number(req.url.slice(7)), {}, 97);
    }
    if (req.url === "/ticks") {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.flushHeaders();
      streams.add(res);
      req.on("close", () => streams.delete(res));
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: (p) => `http://127.0.0.1:${server.address().port}${p}`,
    streams,
    close: () => new Promise((r) => (server.closeAllConnections(), server.close(r))),
  };
}

async function drain(res) {
  const reader = res.body.getReader();
  let total = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return total;
    total += value.length;
  }
}

function relay(server, url) {
  return fetch(`${server.origin}ipc-http`, {
    method: "POST",
    headers: { Authorization: `Bearer ${server.token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ method: "GET", url, headers: [], body: null }),
  });
}

// Sends one frame every 5 ms to every open stream and records when each frame arrives through each reader.
async function chunkLatency(upstream, open) {
  const arrivals = [];
  const readers = await Promise.all(open.map((o) => o()));
  while (upstream.streams.size < readers.length) await new Promise((r) => setTimeout(r, 10));
  const sentAt = new Map();
  const loops = readers.map(async (res, which) => {
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buffer = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      const now = performance.now();
      buffer += decoder.decode(value, { stream: true });
      let at;
      while ((at = buffer.indexOf("\n\n")) >= 0) {
        const id = Number(buffer.slice(6, at));
        buffer = buffer.slice(at + 2);
        arrivals.push({ which, id, latency: now - sentAt.get(id) });
        if (id === FRAMES) return;
      }
    }
  });
  for (let id = 1; id <= FRAMES; id++) {
    sentAt.set(id, performance.now());
    for (const s of upstream.streams) s.write(`data: ${id}\n\n`);
    await new Promise((r) => setTimeout(r, 5));
  }
  await Promise.all(loops);
  return [0, 1].map((which) => arrivals.filter((a) => a.which === which).map((a) => a.latency));
}

const server = await startServe();
const upstream = await startUpstream();
try {
  await new Promise((r) => setTimeout(r, 1500));
  console.log(`idle RSS of lanterna serve: ${rssMb(server.child.pid).toFixed(1)} MB`);

  const times = [];
  for (let i = 0; i < ROUND_TRIPS + 200; i++) {
    const t0 = performance.now();
    const res = await fetch(`${server.origin}ipc/app_build_info`, {
      method: "POST",
      headers: { Authorization: `Bearer ${server.token}`, "Content-Type": "application/json" },
      body: "{}",
    });
    await res.text();
    if (i >= 200) times.push(performance.now() - t0);
  }
  console.log(`bridge round trip (app_build_info over HTTP, ${ROUND_TRIPS} calls): p50 ${ms(percentile(times, 50))}, p99 ${ms(percentile(times, 99))}`);

  for (const [label, get] of [
    ["direct fetch", () => fetch(upstream.url(`/bytes/${BYTES}`))],
    ["HTTP service", () => relay(server, upstream.url(`/bytes/${BYTES}`))],
  ]) {
    const t0 = performance.now();
    const total = await drain(await get());
    const seconds = (performance.now() - t0) / 1000;
    console.log(`${label}: ${(total / 1e6).toFixed(0)} MB in ${seconds.toFixed(2)} s = ${(total / 1e6 / seconds).toFixed(0)} MB/s`);
  }

  const [direct, relayed] = await chunkLatency(upstream, [
    () => fetch(upstream.url("/ticks")),
    () => relay(server, upstream.url("/ticks")),
  ]);
  const p = (v, q) => percentile(v, q);
  console.log(`per-chunk latency direct: p50 ${ms(p(direct, 50))}, p99 ${ms(p(direct, 99))}`);
  console.log(`per-chunk latency HTTP service: p50 ${ms(p(relayed, 50))}, p99 ${ms(p(relayed, 99))}`);
  console.log(`added per-chunk latency: p50 ${ms(p(relayed, 50) - p(direct, 50))}, p99 ${ms(p(relayed, 99) - p(direct, 99))}`);
  console.log(`RSS of lanterna serve after the run: ${rssMb(server.child.pid).toFixed(1)} MB`);
} finally {
  await upstream.close();
  await server.stop();
}
