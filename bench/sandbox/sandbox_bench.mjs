// Sandbox start to first token against a local workspace's start to first token, in one run, with the same engine
// binary and the same scripted model:
//   local    `opencode serve` started in a folder, a session, one prompt: start → the model's first token;
//   sandbox  `lanterna invoke orchestrator_start_detached` with backend docker (the container, the host inside,
//            its engine and server), then the same session and prompt through the server's proxy;
//   floor    the container's own start: `docker run --rm` of the sandbox image running `true`.
// Needs a ready Docker with the image (packaging/sandbox/build-image.sh) whose containers reach loopback
// (QUILLION_SANDBOX_NETWORK=host with scripts/dockerd-test.sh). Nothing is asserted; figures are printed.
// Usage: LANTERNA_TEST_ENGINE=... DOCKER_HOST=... QUILLION_SANDBOX_NETWORK=host [RUNS=3] node bench/sandbox/sandbox_bench.mjs
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { MODEL, startEngine, writeProject } from "../../e2e/lib/engine.mjs";
import { clockMs, startModel } from "../../e2e/lib/model.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const lanterna = process.env.LANTERNA_BIN || join(root, "build", "lanterna");
const image = process.env.QUILLION_SANDBOX_IMAGE || "quillion-sandbox:latest";
const RUNS = Number(process.env.RUNS ?? 3);

const docker = (...args) => spawnSync("docker", args, { encoding: "utf8", timeout: 120000 });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function firstTokenSince(model, since) {
  for (;;) {
    const hit = model.turns.find((t) => !t.title && t.firstTokenAt !== null && t.receivedAt >= since);
    if (hit) return hit.firstTokenAt - since;
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function local(model) {
  const dir = writeProject(mkdtempSync(join(tmpdir(), "bench-sandbox-local-")), model.baseURL);
  const t0 = clockMs();
  const engine = await startEngine({ project: dir });
  try {
    const session = await engine.createSession({});
    void engine.prompt(session.id, "hello");
    return await firstTokenSince(model, t0);
  } finally {
    await engine.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

async function sandbox(model, n) {
  const dir = writeProject(mkdtempSync(join(tmpdir(), "bench-sandbox-box-")), model.baseURL);
  const runId = `bench-${process.pid}-${n}`;
  const t0 = clockMs();
  const out = spawnSync(lanterna, ["invoke", "orchestrator_start_detached", JSON.stringify({ workspacePath: dir, sandboxBackend: "docker", runId })], {
    encoding: "utf8",
    timeout: 180000,
  });
  let host;
  try {
    host = JSON.parse(out.stdout);
  } catch {
    throw new Error(`detached start failed: ${out.stdout}${out.stderr.slice(-2000)}`);
  }
  if (!host.quillionUrl) throw new Error(`detached start failed: ${out.stdout}`);
  const started = clockMs() - t0;
  try {
    const auth = { Authorization: `Bearer ${host.ownerToken ?? host.token}`, "Content-Type": "application/json" };
    const list = await (await fetch(`${host.quillionUrl}/workspaces`, { headers: auth })).json();
    const base = `${host.quillionUrl}/w/${encodeURIComponent(list.items[0].id)}/opencode`;
    const q = `?directory=${encodeURIComponent(dir)}`;
    const session = await (await fetch(`${base}/session${q}`, { method: "POST", headers: auth, body: "{}" })).json();
    void fetch(`${base}/session/${session.id}/message${q}`, {
      method: "POST",
      headers: auth,
      body: JSON.stringify({ model: MODEL, parts: [{ type: "text", text: "hello" }] }),
    }).catch(() => {});
    return { total: await firstTokenSince(model, t0), started };
  } finally {
    docker("rm", "-f", host.sandboxContainerName);
    rmSync(dir, { recursive: true, force: true });
  }
}

function containerFloor() {
  const t0 = clockMs();
  const run = docker("run", "--rm", "--network", "host", image, "true");
  if (run.status !== 0) throw new Error(`docker run failed: ${run.stderr}`);
  return clockMs() - t0;
}

const info = docker("info", "--format", "{{.ServerVersion}}");
if (info.status !== 0) {
  console.log(`sandbox bench: not available (Docker is not ready: ${(info.stderr || "").trim()})`);
  process.exit(0);
}
const model = await startModel();
const rows = { local: [], sandbox: [], started: [], floor: [] };
try {
  // One warm-up each: the engine fetches its model adapter on its first turn.
  await local(model);
  await sandbox(model, 0);
  for (let i = 1; i <= RUNS; i++) {
    rows.floor.push(containerFloor());
    rows.local.push(await local(model));
    const box = await sandbox(model, i);
    rows.sandbox.push(box.total);
    rows.started.push(box.started);
  }
} finally {
  await model.close();
}
const ms = (x) => `${Math.round(x)} ms`;
console.log(`sandbox bench (${RUNS} runs, medians; Docker ${info.stdout.trim()})`);
console.log(`  local workspace start → first token      ${ms(median(rows.local))}`);
console.log(`  sandbox create → first token             ${ms(median(rows.sandbox))}`);
console.log(`    of which detached start (healthy host)  ${ms(median(rows.started))}`);
console.log(`  container's own start (docker run true)  ${ms(median(rows.floor))}`);
console.log(`  ratio sandbox / local                    ${(median(rows.sandbox) / median(rows.local)).toFixed(2)}`);
