// A remote host with a network stack of its own: a network namespace joined to this machine by a veth pair with
// a /30 of 10.231.0.0/16, a `quillion-server` and an engine running inside it. The scripted model runs on this
// machine at the veth's near end, so the remote engine reaches it over the same link the interface uses.
// Nothing leaves loopback and the namespace: the namespace has no default route, and this machine gets an
// "unreachable" route for the /30 that takes over should the veth's own route ever go.
// Taking the namespace's end of the link down makes the host unreachable; bringing it up makes it reachable again.
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { engineBin, freePort } from "./engine.mjs";
import { freshHome, lanternaBin, removeTree } from "./serve.mjs";

const ip = (...args) => execFileSync("ip", args, { stdio: ["ignore", "pipe", "pipe"] }).toString();
const quietly = (fn) => {
  try {
    fn();
  } catch {
    // already gone
  }
};

let counter = 0;
const live = new Set();
// A test that dies half-way still leaves no namespace or veth behind.
process.once("exit", () => {
  for (const host of live) host.teardownSync();
});

/** Null when this machine lets a test make namespaces and veth pairs; else why not. */
export function namespaceSkipReason() {
  if (process.platform !== "linux") return "network namespaces need Linux";
  if (typeof process.getuid === "function" && process.getuid() !== 0) return "making network namespaces needs root";
  const name = `lanterna-probe-${process.pid}`;
  try {
    ip("netns", "add", name);
  } catch (e) {
    return `this machine does not allow network namespaces: ${String(e.stderr ?? e.message).trim()}`;
  }
  try {
    const veth = `lp${process.pid % 1000000}`;
    ip("link", "add", veth, "type", "veth", "peer", "name", `${veth}q`);
    ip("link", "del", veth);
  } catch (e) {
    return `this machine does not allow veth pairs: ${String(e.stderr ?? e.message).trim()}`;
  } finally {
    quietly(() => ip("netns", "del", name));
  }
  return null;
}

/** A /30 of 10.231.0.0/16 that no interface of this machine uses yet. */
function freeSubnet() {
  const used = ip("-4", "-o", "addr", "show");
  const routes = ip("-4", "route", "show");
  for (let attempt = 0; attempt < 200; attempt++) {
    const third = randomBytes(1)[0];
    const base = (randomBytes(1)[0] & 0xfc) % 252;
    const prefix = `10.231.${third}.`;
    const taken = [0, 1, 2, 3].some((d) => used.includes(`${prefix}${base + d}/`) || routes.includes(`${prefix}${base + d}/`));
    if (!taken) return { near: `${prefix}${base + 1}`, far: `${prefix}${base + 2}`, net: `${prefix}${base}/30` };
  }
  throw new Error("no free /30 in 10.231.0.0/16");
}

function quillionServerBin() {
  return process.env.QUILLION_SERVER_BIN || join(dirname(lanternaBin()), "quillion-server");
}

/** Sends `signal` to the process group a detached child leads. */
function signalGroup(child, signal) {
  quietly(() => process.kill(-child.pid, signal));
}

async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once("exit", r));
  signalGroup(child, "SIGTERM");
  const killer = setTimeout(() => signalGroup(child, "SIGKILL"), 5000);
  await exited;
  clearTimeout(killer);
}

/**
 * Makes the namespace and its link; returns the addresses and the commands that run inside it.
 * `teardown` removes everything it made (the processes it started first, by PID).
 */
export function createNamespace() {
  const n = counter++;
  const name = `lanterna-e2e-${process.pid}-${n}`;
  const near = `lr${process.pid % 100000}n${n}`;
  const far = `${near}f`;
  const subnet = freeSubnet();
  const children = new Set();
  ip("netns", "add", name);
  const host = {
    name,
    near: subnet.near,
    far: subnet.far,
    nearLink: near,
    farLink: far,
    /** Starts `command args` inside the namespace, leading its own process group. */
    spawn(command, args, options = {}) {
      const child = spawn("ip", ["netns", "exec", name, command, ...args], { ...options, detached: true });
      children.add(child);
      child.once("exit", () => children.delete(child));
      return child;
    },
    exec: (...args) => ip("netns", "exec", name, ...args),
    /** The far end goes down: packets to the host go into the link and nowhere further. */
    linkDown: () => ip("netns", "exec", name, "ip", "link", "set", far, "down"),
    linkUp: () => ip("netns", "exec", name, "ip", "link", "set", far, "up"),
    async teardown() {
      await Promise.all([...children].map(stopChild));
      host.teardownSync();
    },
    teardownSync() {
      for (const child of children) signalGroup(child, "SIGKILL");
      quietly(() => ip("link", "del", near));
      quietly(() => ip("netns", "del", name));
      quietly(() => ip("route", "del", "unreachable", subnet.net, "metric", "4000"));
      live.delete(host);
    },
  };
  live.add(host);
  try {
    ip("link", "add", near, "type", "veth", "peer", "name", far);
    ip("link", "set", far, "netns", name);
    ip("addr", "add", `${subnet.near}/30`, "dev", near);
    ip("link", "set", near, "up");
    ip("route", "add", "unreachable", subnet.net, "metric", "4000");
    host.exec("ip", "addr", "add", `${subnet.far}/30`, "dev", far);
    host.exec("ip", "link", "set", far, "up");
    host.exec("ip", "link", "set", "lo", "up");
  } catch (e) {
    host.teardownSync();
    throw e;
  }
  return host;
}

function readyLine(child, pattern, what, timeoutMs) {
  let output = "";
  child.stderr?.on("data", (d) => (output += d));
  const lines = createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} printed no ready line in time: ${output.slice(-2000)}`)), timeoutMs);
    lines.on("line", (line) => {
      output += `${line}\n`;
      const match = pattern.exec(line);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code}: ${output.slice(-2000)}`));
    });
  });
}

/**
 * A remote worker in `namespace` (from createNamespace): the engine in `project` (inside it, on its loopback) and a `quillion-server`
 * serving that folder on the namespace's address. `project` is written by the caller (its opencode.json must send
 * the engine to `modelURL(host)`). Resolves once the engine answers through the server's proxy.
 */
export async function startRemoteHost({ namespace, project, token = randomBytes(24).toString("hex"), timeoutMs = 120000 }) {
  const host = namespace;
  try {
    const home = freshHome();
    const enginePort = await freePort();
    const username = "opencode";
    const password = randomBytes(16).toString("hex");
    const engine = host.spawn(engineBin(), ["serve", "--hostname", "127.0.0.1", "--port", String(enginePort)], {
      cwd: project,
      env: {
        ...process.env,
        ...home.env,
        OPENCODE_SERVER_USERNAME: username,
        OPENCODE_SERVER_PASSWORD: password,
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let engineOutput = "";
    engine.stdout.on("data", (d) => (engineOutput += d));
    engine.stderr.on("data", (d) => (engineOutput += d));
    const dataDir = join(home.root, "quillion-server");
    mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    const hostToken = randomBytes(24).toString("hex");
    const server = host.spawn(
      quillionServerBin(),
      [
        "--host",
        host.far,
        "--port",
        "0",
        "--workspace",
        project,
        "--opencode-base-url",
        `http://127.0.0.1:${enginePort}`,
        "--opencode-directory",
        project,
        "--data-dir",
        dataDir,
      ],
      {
        env: {
          ...process.env,
          QUILLION_TOKEN: token,
          QUILLION_HOST_TOKEN: hostToken,
          QUILLION_OPENCODE_USERNAME: username,
          QUILLION_OPENCODE_PASSWORD: password,
        },
        stdio: ["ignore", "pipe", "pipe"],
      },
    );
    const [, address] = await readyLine(server, /listening on (http:\/\/\S+)/, "quillion-server", 15000);
    const url = address.replace(/\/+$/, "");
    const headers = { Authorization: `Bearer ${token}` };
    const list = await (await fetch(`${url}/workspaces`, { headers })).json();
    const workerId = list.items?.[0]?.id;
    if (!workerId) throw new Error(`the remote server lists no workspace: ${JSON.stringify(list)}`);
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (engine.exitCode !== null) throw new Error(`the remote engine exited: ${engineOutput.slice(-2000)}`);
      const res = await fetch(`${url}/w/${workerId}/opencode/global/health`, { headers }).catch(() => null);
      if (res?.ok && (await res.json().catch(() => null))?.healthy === true) break;
      if (Date.now() > deadline) throw new Error(`the remote engine never answered: ${engineOutput.slice(-2000)}`);
      await new Promise((r) => setTimeout(r, 250));
    }
    return {
      ...host,
      url,
      token,
      hostToken,
      workerId,
      project,
      engineOutput: () => engineOutput,
      async teardown() {
        await host.teardown();
        removeTree(home.root);
      },
    };
  } catch (e) {
    await host.teardown();
    throw e;
  }
}

