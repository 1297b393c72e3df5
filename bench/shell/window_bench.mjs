// Window figures under Xvfb: cold start to the page's first render, bridge round trip inside the web view,
// HTTP service throughput into the page, idle RSS of the native process and (apart) of WebKit's processes.
// Usage: LANTERNA_BIN=build-shell/lanterna node bench/shell/window_bench.mjs
import { spawn } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { freshHome, lanternaBin } from "../../e2e/lib/serve.mjs";
import { startXvfb } from "../../e2e/lib/xvfb.mjs";
import { ms, percentile } from "./stats.mjs";

const STARTS = Number(process.env.STARTS ?? 5);
const BYTES = Number(process.env.BYTES ?? 64 * 1024 * 1024);

function rssMb(pid) {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
  } catch {
    return 0;
  }
}

// Private memory apart from mapped library code, which other processes share.
function rssAnonMb(pid) {
  try {
    return Number(/RssAnon:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
  } catch {
    return 0;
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

function pageScript(upstreamUrl) {
  return `(async () => {
  const handler = window.webkit.messageHandlers.lanterna;
  let bridge = window.__LANTERNA_BRIDGE__;
  if (!bridge) {
    // The fallback page has no bridge of its own: a minimal one over the same wire format.
    let next = 1; const calls = new Map(); const http = new Map();
    window.__lanternaNative = {
      resolve(id, ok, v) { const c = calls.get(id); calls.delete(id); ok ? c.resolve(JSON.parse(v)) : c.reject(v); },
      emit() {},
      httpHead(id, status) { http.get(id).head(status); },
      httpChunk(id, b64) { http.get(id).chunk(atob(b64).length); },
      httpEnd(id, err) { http.get(id).end(err); },
    };
    const call = (kind, field, name, args) => new Promise((resolve, reject) => {
      const id = next++; calls.set(id, { resolve, reject });
      handler.postMessage(JSON.stringify({ id, kind, [field]: name, args }));
    });
    bridge = {
      invoke: (c, a) => call("invoke", "command", c, a),
      shell: (s, a) => call("shell", "service", s, a),
      rawFetchBytes: (url) => new Promise((resolve, reject) => {
        const id = next++; let total = 0;
        http.set(id, { head() {}, chunk(n) { total += n; }, end(err) { err ? reject(err) : resolve(total); } });
        handler.postMessage(JSON.stringify({ id, kind: "http", request: { method: "GET", url, headers: [], body: null } }));
      }),
    };
  }
  const times = [];
  let began = 0;
  for (let i = 0; i < 1200; i++) {
    if (i === 200) began = performance.now();
    const t0 = performance.now();
    await bridge.invoke("app_build_info", {}).catch(() => {});
    if (i >= 200) times.push(performance.now() - t0);
  }
  const mean = (performance.now() - began) / 1000;
  times.sort((a, b) => a - b);
  const pick = (p) => times[Math.min(times.length - 1, Math.ceil(p / 100 * times.length) - 1)];
  const t0 = performance.now();
  let total = 0;
  if (bridge.rawFetchBytes) {
    total = await bridge.rawFetchBytes(${JSON.stringify(upstreamUrl)});
  } else {
    const res = await bridge.fetch({ method: "GET", url: ${JSON.stringify(upstreamUrl)}, headers: [], body: null });
    const reader = res.body.getReader();
    for (;;) { const { value, done } = await reader.read(); if (done) break; total += value.length; }
  }
  const seconds = (performance.now() - t0) / 1000;
  await bridge.shell("test.report", { p50: pick(50), p99: pick(99), mean, bytes: total, seconds });
})().catch((e) => window.webkit.messageHandlers.lanterna.postMessage(JSON.stringify({ id: 999999, kind: "shell", service: "test.report", args: { error: String(e) } })));`;
}

async function startUpstream() {
  const server = createServer((req, res) => {
    const size = Number(req.url.slice(7));
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(size) });
    const block = Buffer.alloc(1 << 20, 97);
    let left = size;
    const pump = () => {
      while (left > 0) {
        const n = Math.min(left, block.length);
        left -= n;
        if (!res.write(n === block.length ? block : block.subarray(0, n))) return res.once("drain", pump);
      }
      res.end();
    };
    pump();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: (p) => `http://127.0.0.1:${server.address().port}${p}`, close: () => new Promise((r) => server.close(r)) };
}

async function launch(display, extraEnv, onLine) {
  const home = freshHome();
  const started = performance.now();
  const child = spawn(lanternaBin(), [], {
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
    stdio: ["ignore", "pipe", "ignore"],
  });
  createInterface({ input: child.stdout }).on("line", (line) => onLine(line, performance.now() - started));
  return {
    child,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await exited;
      }
      home.cleanup();
    },
  };
}

const xvfb = await startXvfb();
const upstream = await startUpstream();
try {
  const starts = [];
  for (let i = 0; i < STARTS; i++) {
    let resolveReady;
    const ready = new Promise((r) => (resolveReady = r));
    const app = await launch(xvfb.display, {}, (line, at) => line === "[shell] ready" && resolveReady(at));
    starts.push(await ready);
    await app.stop();
  }
  console.log(`cold start to first render ("[shell] ready"), ${STARTS} runs: p50 ${ms(percentile(starts, 50))}, max ${ms(Math.max(...starts))}`);

  {
    let resolveReady;
    const ready = new Promise((r) => (resolveReady = r));
    const idle = await launch(xvfb.display, {}, (line) => line === "[shell] ready" && resolveReady());
    await ready;
    await new Promise((r) => setTimeout(r, 3000));
    console.log(`idle RSS after start, native process: ${rssMb(idle.child.pid).toFixed(1)} MB (anonymous ${rssAnonMb(idle.child.pid).toFixed(1)} MB)`);
    for (const d of descendants(idle.child.pid))
      console.log(`idle RSS after start, ${d.name} (pid ${d.pid}): ${rssMb(d.pid).toFixed(1)} MB (anonymous ${rssAnonMb(d.pid).toFixed(1)} MB)`);
    await idle.stop();
  }

  const scriptPath = join(freshHome().root, "bench.js");
  writeFileSync(scriptPath, pageScript(upstream.url(`/bytes/${BYTES}`)));
  let resolveReport;
  const report = new Promise((r) => (resolveReport = r));
  const app = await launch(xvfb.display, { LANTERNA_TEST_HOOKS: "1", LANTERNA_TEST_SCRIPT: scriptPath }, (line) => {
    if (line.startsWith("[shell] report ")) resolveReport(JSON.parse(line.slice(15)));
  });
  const figures = await report;
  if (figures.error) throw new Error(figures.error);
  console.log(`bridge round trip in the window (app_build_info, 1000 calls): p50 ${ms(figures.p50)}, p99 ${ms(figures.p99)}, mean ${ms(figures.mean)} (WebKit's clock is coarse: the mean is the finer figure)`);
  console.log(`HTTP service into the page: ${(figures.bytes / 1e6).toFixed(0)} MB in ${figures.seconds.toFixed(2)} s = ${(figures.bytes / 1e6 / figures.seconds).toFixed(0)} MB/s`);
  await new Promise((r) => setTimeout(r, 3000));
  console.log(`RSS after the run, native process: ${rssMb(app.child.pid).toFixed(1)} MB`);
  for (const d of descendants(app.child.pid)) console.log(`RSS after the run, ${d.name} (pid ${d.pid}): ${rssMb(d.pid).toFixed(1)} MB`);
  await app.stop();
} finally {
  await upstream.close();
  await xvfb.stop();
}
