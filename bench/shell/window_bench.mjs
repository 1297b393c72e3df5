// Window figures under Xvfb, side by side with `lanterna serve` in Chromium in the same run:
// - cold start to the page's first render against the floor (a bare web view loading an empty page, the same
//   executable's `--bench-floor`), with the window's start-up phases (LANTERNA_TRACE_STARTUP=1);
// - the HTTP service into the page: throughput, and per-chunk latency of a stream, against the same engine's own
//   fetch (the floor's bare page) and against serve / a direct fetch in Chromium; WebKit's custom-scheme ceiling;
// - memory as PSS (/proc/<pid>/smaps_rollup) of the native, web and network processes.
// Usage: LANTERNA_BIN=build/lanterna node bench/shell/window_bench.mjs   (needs Xvfb, chromium, e2e/node_modules)
import { spawn } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { launchContext } from "../../e2e/lib/browser.mjs";
import { freshHome, lanternaBin, startServe } from "../../e2e/lib/serve.mjs";
import { sendBytes } from "../../e2e/lib/upstream.mjs";
import { startXvfb } from "../../e2e/lib/xvfb.mjs";
import { ms, percentile } from "./stats.mjs";

const STARTS = Number(process.env.STARTS ?? 5);
const BYTES = Number(process.env.BYTES ?? 256 * 1024 * 1024);
const FRAMES = Number(process.env.FRAMES ?? 400);

const wallNow = () => performance.timeOrigin + performance.now();

function pssMb(pid) {
  try {
    return Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]) / 1024;
  } catch {
    return NaN;
  }
}

function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const ppid = Number(fields[1]);
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push({ pid: Number(entry), name });
    } catch {
      // process went away
    }
  }
  const out = [];
  const walk = (p) => {
    for (const c of children.get(p) ?? []) {
      out.push(c);
      walk(c.pid);
    }
  };
  walk(pid);
  return out;
}

function printPss(label, pid) {
  const parts = [`native ${pssMb(pid).toFixed(1)} MB`];
  let total = pssMb(pid);
  for (const d of descendants(pid)) {
    const kind = /Network/.test(d.name) ? "network" : /Web/.test(d.name) ? "web" : d.name;
    const v = pssMb(d.pid);
    total += v;
    parts.push(`${kind} ${v.toFixed(1)} MB`);
  }
  console.log(`PSS ${label}: ${parts.join(", ")}; total ${total.toFixed(1)} MB`);
}

// The upstream: large bodies, and tick streams whose frames carry their number; send times are kept per frame.
async function startUpstream() {
  const sentAt = new Map(); // stream name -> Map(frame -> wall time)
  const waiting = new Map(); // stream name -> resolve
  const server = createServer((req, res) => {
    const cors = { "Access-Control-Allow-Origin": "*", "Cache-Control": "no-store" };
    if (req.url.startsWith("/bytes/")) {
      return sendBytes(res, Number(req.url.slice(7)), cors, 97);
    }
    if (req.url.startsWith("/ticks/")) {
      const name = req.url.slice(7);
      res.writeHead(200, { ...cors, "Content-Type": "text/event-stream" });
      res.flushHeaders();
      const times = new Map();
      sentAt.set(name, times);
      (async () => {
        await new Promise((r) => setTimeout(r, 200));
        for (let id = 1; id <= FRAMES && !res.destroyed; id++) {
          times.set(id, wallNow());
          res.write(`data: ${id}\n\n`);
          await new Promise((r) => setTimeout(r, 5));
        }
        res.end();
      })();
      waiting.get(name)?.();
      return;
    }
    if (req.url === "/blank") return res.writeHead(200, { "Content-Type": "text/html" }).end("<!doctype html><title>direct</title>");
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: (p) => `http://127.0.0.1:${server.address().port}${p}`,
    latencies(name, arrivals) {
      const times = sentAt.get(name);
      return arrivals.map(([id, at]) => at - times.get(id));
    },
    close: () => new Promise((r) => (server.closeAllConnections(), server.close(r))),
  };
}

// Runs in a page: reads a body through `open()`, answers bytes and seconds; and reads a tick stream, answering
// [frame, arrival wall time] pairs.
const PAGE_HELPERS = `
async function measureBytes(open) {
  const t0 = performance.now();
  const res = await open();
  const reader = res.body.getReader();
  let total = 0;
  for (;;) { const { value, done } = await reader.read(); if (done) break; total += value.length; }
  return { bytes: total, seconds: (performance.now() - t0) / 1000 };
}
async function measureTicks(open) {
  const res = await open();
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  const arrivals = [];
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    const at = performance.timeOrigin + performance.now();
    buffer += decoder.decode(value, { stream: true });
    let cut;
    while ((cut = buffer.indexOf("\\n\\n")) >= 0) {
      arrivals.push([Number(buffer.slice(6, cut)), at]);
      buffer = buffer.slice(cut + 2);
    }
  }
  return arrivals;
}`;

function windowScript(upstream) {
  return `${PAGE_HELPERS}
(async () => {
  const bridge = window.__LANTERNA_BRIDGE__;
  const get = (url) => () => bridge.fetch({ method: "GET", url, headers: [], body: null });
  const bytes = await measureBytes(get(${JSON.stringify(upstream.url(`/bytes/${BYTES}`))}));
  const ticks = await measureTicks(get(${JSON.stringify(upstream.url("/ticks/window"))}));
  // WebKit's custom-scheme ceiling: bytes from native memory, no relay and no upstream.
  const floor = await measureBytes(() => fetch("/__lanterna/test-bytes/${BYTES}"));
  await bridge.shell("test.report", { ...bytes, ticks, floor });
})().catch((e) => window.__LANTERNA_BRIDGE__.shell("test.report", { error: String(e) }));`;
}

async function launch(display, args, extraEnv, onLine, onErrLine) {
  const home = freshHome();
  const started = performance.now();
  const child = spawn(lanternaBin(), args, {
    env: {
      ...process.env,
      ...home.env,
      DISPLAY: display,
      WAYLAND_DISPLAY: "",
      LANTERNA_SOFTWARE_RENDERING: "1",
      WEBKIT_DISABLE_DMABUF_RENDERER: "1",
      NO_AT_BRIDGE: "1",
      ...extraEnv,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  createInterface({ input: child.stdout }).on("line", (line) => onLine(line, performance.now() - started));
  createInterface({ input: child.stderr }).on("line", (line) => onErrLine?.(line));
  return {
    child,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await exited;
      }
      // WebKit's helpers may still be writing their caches for a moment.
      for (let i = 0; i < 5; i++) {
        try {
          home.cleanup();
          break;
        } catch {
          await new Promise((r) => setTimeout(r, 200));
        }
      }
    },
  };
}

async function coldStart(display, args) {
  let resolveReady;
  const ready = new Promise((r) => (resolveReady = r));
  const phases = [];
  const app = await launch(display, args, { LANTERNA_TRACE_STARTUP: "1" }, (line, at) => line === "[shell] ready" && resolveReady(at),
    (line) => line.startsWith("[startup]") && phases.push(line));
  const at = await ready;
  await app.stop();
  return { at, phases };
}

const xvfb = await startXvfb();
const upstream = await startUpstream();
try {
  // Cold starts, floor and window interleaved so both see the same machine.
  const floor = [];
  const windowStarts = [];
  let lastPhases = [];
  for (let i = 0; i < STARTS; i++) {
    floor.push((await coldStart(xvfb.display, ["--bench-floor"])).at);
    const run = await coldStart(xvfb.display, []);
    windowStarts.push(run.at);
    lastPhases = run.phases;
  }
  const f50 = percentile(floor, 50);
  const w50 = percentile(windowStarts, 50);
  console.log(`cold start to first frame, floor (bare web view, empty page), ${STARTS} runs: p50 ${ms(f50)}, max ${ms(Math.max(...floor))}`);
  console.log(`cold start to first frame, window ("[shell] ready"), ${STARTS} runs: p50 ${ms(w50)}, max ${ms(Math.max(...windowStarts))}`);
  console.log(`cold start ratio window / floor (p50): ${(w50 / f50).toFixed(2)}x`);
  console.log("start-up phases of the last window run:");
  for (const line of lastPhases) console.log(`  ${line}`);

  // Idle memory of a fresh window and a fresh floor.
  for (const [label, args] of [["floor, idle", ["--bench-floor"]], ["window, idle", []]]) {
    let resolveReady;
    const ready = new Promise((r) => (resolveReady = r));
    const app = await launch(xvfb.display, args, {}, (line) => line === "[shell] ready" && resolveReady());
    await ready;
    await new Promise((r) => setTimeout(r, 3000));
    printPss(label, app.child.pid);
    await app.stop();
  }

  // The window's HTTP service, through the page's own bridge.
  const scriptPath = join(freshHome().root, "bench.js");
  writeFileSync(scriptPath, windowScript(upstream));
  let resolveReport;
  const report = new Promise((r) => (resolveReport = r));
  const app = await launch(xvfb.display, [], { LANTERNA_TEST_HOOKS: "1", LANTERNA_TEST_SCRIPT: scriptPath }, (line) => {
    if (line.startsWith("[shell] report ")) resolveReport(JSON.parse(line.slice(15)));
  });
  const win = await report;
  if (win.error) throw new Error(win.error);
  await new Promise((r) => setTimeout(r, 2000));
  printPss("window, after the run", app.child.pid);
  await app.stop();

  // The same engine without the app: the floor's bare page fetching the upstream itself, through WebKit's own
  // network process.
  const floorScript = join(freshHome().root, "floor.js");
  writeFileSync(floorScript, `(async () => {
${PAGE_HELPERS}
  const bytes = await measureBytes(() => fetch(${JSON.stringify(upstream.url(`/bytes/${BYTES}`))}));
  const ticks = await measureTicks(() => fetch(${JSON.stringify(upstream.url("/ticks/webkit"))}));
  return { ...bytes, ticks };
})().then((r) => webkit.messageHandlers.lanterna.postMessage("report " + JSON.stringify(r)),
  (e) => webkit.messageHandlers.lanterna.postMessage("report " + JSON.stringify({ error: String(e) })));`);
  let resolveFloor;
  const floorReport = new Promise((r) => (resolveFloor = r));
  const bare = await launch(xvfb.display, ["--bench-floor"], { LANTERNA_TEST_HOOKS: "1", LANTERNA_TEST_SCRIPT: floorScript }, (line) => {
    if (line.startsWith("[shell] report ")) resolveFloor(JSON.parse(line.slice(15)));
  });
  const webkitDirect = await floorReport;
  await bare.stop();
  if (webkitDirect.error) throw new Error(webkitDirect.error);

  // The same through `lanterna serve` in Chromium, and a direct fetch from Chromium as the baseline.
  const server = await startServe();
  const browser = await launchContext();
  let served;
  let direct;
  try {
    const page = await browser.context.newPage();
    await page.goto(server.url);
    await page.waitForFunction(() => window.__LANTERNA_BRIDGE__ !== undefined, null, { timeout: 30000 });
    served = await page.evaluate(`(async () => {
${PAGE_HELPERS}
  const bridge = window.__LANTERNA_BRIDGE__;
  const get = (url) => () => bridge.fetch({ method: "GET", url, headers: [], body: null });
  const bytes = await measureBytes(get(${JSON.stringify(upstream.url(`/bytes/${BYTES}`))}));
  const ticks = await measureTicks(get(${JSON.stringify(upstream.url("/ticks/serve"))}));
  return { ...bytes, ticks };
})()`);
    const blank = await browser.context.newPage();
    await blank.goto(upstream.url("/blank"));
    direct = await blank.evaluate(`(async () => {
${PAGE_HELPERS}
  const bytes = await measureBytes(() => fetch(${JSON.stringify(upstream.url(`/bytes/${BYTES}`))}));
  const ticks = await measureTicks(() => fetch(${JSON.stringify(upstream.url("/ticks/direct"))}));
  return { ...bytes, ticks };
})()`);
    printPss("lanterna serve, after the run", server.child.pid);
  } finally {
    await browser.close();
    await server.stop();
  }

  const rate = (r) => r.bytes / 1e6 / r.seconds;
  for (const [label, r] of [["window (app scheme)", win], ["direct fetch in a bare WebKit page", webkitDirect], ["serve in Chromium", served], ["direct fetch in Chromium", direct]])
    console.log(`HTTP into the page, ${label}: ${(r.bytes / 1e6).toFixed(0)} MB in ${r.seconds.toFixed(2)} s = ${rate(r).toFixed(0)} MB/s`);
  console.log(`throughput ratio window / serve: ${(rate(win) / rate(served)).toFixed(2)}x; window / bare WebKit direct: ${(rate(win) / rate(webkitDirect)).toFixed(2)}x`);
  console.log(`WebKit custom-scheme ceiling (in-memory bytes, no relay): ${rate(win.floor).toFixed(0)} MB/s; window relay / ceiling: ${(rate(win) / rate(win.floor)).toFixed(2)}x`);

  const lat = {
    window: upstream.latencies("window", win.ticks),
    webkitDirect: upstream.latencies("webkit", webkitDirect.ticks),
    serve: upstream.latencies("serve", served.ticks),
    direct: upstream.latencies("direct", direct.ticks),
  };
  for (const [label, v] of Object.entries(lat))
    console.log(`per-chunk latency ${label}: p50 ${ms(percentile(v, 50))}, p99 ${ms(percentile(v, 99))} (${v.length} frames)`);
  const added = (v, base, q) => percentile(v, q) - percentile(base, q);
  console.log(`added per-chunk latency, window over bare WebKit direct: p50 ${ms(added(lat.window, lat.webkitDirect, 50))}, p99 ${ms(added(lat.window, lat.webkitDirect, 99))}`);
  console.log(`added per-chunk latency, serve over Chromium direct: p50 ${ms(added(lat.serve, lat.direct, 50))}, p99 ${ms(added(lat.serve, lat.direct, 99))}`);
  console.log(`latency ratio window / serve (p99): ${(percentile(lat.window, 99) / percentile(lat.serve, 99)).toFixed(2)}x`);
  console.log("(arrival times are wall clock in each page; WebKit rounds its page clock more coarsely than Chromium)");
} finally {
  await upstream.close();
  await xvfb.stop();
}
