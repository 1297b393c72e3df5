// First-token latency of a remote worker against a local workspace, in one run. The remote worker is an engine
// behind quillion-server in a network namespace, reached over a veth pair through the server's proxy (as the
// interface reaches it); the local workspace is an engine on loopback reached directly (as the interface reaches
// a local one). Both engines are sent to the same scripted model. Each turn: the event stream is already open,
// the prompt is posted, and the time until the first text delta of that session arrives is taken. Turns alternate
// between the two so both see the same machine. Prints p50 and p99 of each, the latency the remote path adds, and
// the ratio. Nothing leaves loopback and the namespace.
// Usage (root, for the namespace): node bench/remote/remote_bench.mjs   (TURNS=40 by default; QUILLION_SERVER_BIN
// or LANTERNA_BIN names the build; LANTERNA_TEST_ENGINE the engine)
import http from "node:http";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { MODEL, startEngine, writeProject } from "../../e2e/lib/engine.mjs";
import { startModel } from "../../e2e/lib/model.mjs";
import { createNamespace, namespaceSkipReason, startRemoteHost } from "../../e2e/lib/netns.mjs";
import { removeTree } from "../../e2e/lib/serve.mjs";
import { percentile } from "../shell/stats.mjs";

const TURNS = Number(process.env.TURNS ?? 40);
const WARMUP = 2;

/** An open event stream; `next(test)` resolves with the arrival time of the first later event passing `test`. */
function eventStream(url, auth) {
  const waiters = [];
  return new Promise((resolve, reject) => {
    const req = http.get(url, { headers: { Authorization: auth, Accept: "text/event-stream" } }, (res) => {
      if (res.statusCode !== 200) {
        reject(new Error(`${url} answered ${res.statusCode}`));
        res.resume();
        return;
      }
      let buffer = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => {
        const at = performance.now();
        buffer += chunk;
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const data = buffer
            .slice(0, end)
            .split("\n")
            .filter((l) => l.startsWith("data:"))
            .map((l) => l.slice(5).trimStart())
            .join("\n");
          buffer = buffer.slice(end + 2);
          if (!data) continue;
          let event;
          try {
            event = JSON.parse(data);
          } catch {
            continue;
          }
          for (const w of [...waiters]) {
            if (w.test(event)) {
              waiters.splice(waiters.indexOf(w), 1);
              w.resolve(at);
            }
          }
        }
      });
      resolve({
        next: (test, timeoutMs = 60000) =>
          new Promise((res2, rej2) => {
            const w = { test, resolve: res2 };
            waiters.push(w);
            setTimeout(() => {
              if (waiters.includes(w)) rej2(new Error("no first token in time"));
            }, timeoutMs).unref();
          }),
        close: () => req.destroy(),
      });
    });
    req.on("error", reject);
  });
}

/** A text delta of `sessionID`: the engine's part events carry the session and the growing text. */
function firstText(sessionID) {
  return (event) => {
    const p = event?.properties ?? {};
    const session = p.sessionID ?? p.part?.sessionID;
    if (session !== sessionID) return false;
    if (event.type === "message.part.delta") return typeof p.delta === "string" && p.delta.length > 0;
    if (event.type === "message.part.updated") return p.part?.type === "text" && (p.delta?.length > 0 || p.part?.text?.length > 0);
    return false;
  };
}

async function call(base, auth, method, path, body) {
  const res = await fetch(`${base}${path}`, {
    method,
    headers: { Authorization: auth, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path} answered ${res.status}: ${text.slice(0, 200)}`);
  return text ? JSON.parse(text) : null;
}

/** One turn on one side: a new session, the prompt, the first token. */
async function turn(side, model) {
  const session = await call(side.base, side.auth, "POST", `/session${side.query}`, {});
  model.push({ text: "first words of the answer and some more" });
  const arrived = side.stream.next(firstText(session.id));
  const sent = performance.now();
  await call(side.base, side.auth, "POST", `/session/${session.id}/prompt_async${side.query}`, {
    model: MODEL,
    parts: [{ type: "text", text: "hello" }],
  });
  return (await arrived) - sent;
}

const skip = namespaceSkipReason();
if (skip) {
  console.error(`remote bench skipped: ${skip}`);
  process.exit(2);
}
const root = mkdtempSync(join(tmpdir(), "lanterna-remote-bench-"));
const namespace = createNamespace();
let remote;
let local;
let model;
try {
  model = await startModel({ host: namespace.near, title: "Bench" });
  const remoteProject = writeProject(join(root, "remote"), model.baseURL);
  const localProject = writeProject(join(root, "local"), model.baseURL);
  remote = await startRemoteHost({ namespace, project: remoteProject });
  local = await startEngine({ project: localProject });
  const sides = [
    { name: "local workspace (engine on loopback)", base: local.origin, auth: local.auth, query: `?directory=${encodeURIComponent(localProject)}`, times: [] },
    { name: "remote worker (proxy over the namespaced link)", base: `${remote.url}/w/${remote.workerId}/opencode`, auth: `Bearer ${remote.token}`, query: "", times: [] },
  ];
  for (const side of sides) side.stream = await eventStream(`${side.base}/event${side.query}`, side.auth);
  for (let i = 0; i < WARMUP + TURNS; i++) {
    for (const side of i % 2 ? [...sides].reverse() : sides) {
      const ms = await turn(side, model);
      if (i >= WARMUP) side.times.push(ms);
    }
  }
  const [l, r] = sides;
  const stat = (xs, p) => percentile(xs, p);
  console.log(`remote worker first-token latency, ${TURNS} turns each (after ${WARMUP} warm-up turns), model answering at once`);
  for (const side of sides) console.log(`  ${side.name}: p50 ${stat(side.times, 50).toFixed(1)} ms, p99 ${stat(side.times, 99).toFixed(1)} ms`);
  for (const p of [50, 99]) {
    const added = stat(r.times, p) - stat(l.times, p);
    console.log(`  added by the remote path at p${p}: ${added.toFixed(1)} ms (ratio remote/local ${(stat(r.times, p) / stat(l.times, p)).toFixed(2)})`);
  }
  for (const side of sides) side.stream.close();
} finally {
  await local?.stop();
  await remote?.teardown();
  await namespace.teardown();
  await model?.close();
  removeTree(root);
}
