// Starts `lanterna serve` in a throw-away home and hands back its address and token.
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";

export function lanternaBin() {
  const bin = process.env.LANTERNA_BIN;
  if (!bin) throw new Error("LANTERNA_BIN must name the built lanterna executable");
  return bin;
}

/** A fresh HOME with its XDG folders (in a new temporary folder unless `root` is given), so a run never
 * touches the real user's state. */
export function freshHome(root = mkdtempSync(join(tmpdir(), "lanterna-e2e-"))) {
  const env = { HOME: join(root, "home") };
  for (const [name, dir] of [
    ["XDG_CONFIG_HOME", "config"],
    ["XDG_DATA_HOME", "data"],
    ["XDG_CACHE_HOME", "cache"],
    ["XDG_STATE_HOME", "state"],
    ["XDG_RUNTIME_DIR", "run"],
  ]) {
    env[name] = join(root, dir);
    mkdirSync(env[name], { recursive: true, mode: 0o700 });
  }
  mkdirSync(env.HOME, { recursive: true });
  return { root, env, cleanup: () => removeTree(root) };
}

/**
 * Removes a test's folder. The orchestrator daemon can outlive Lanterna by some seconds while it stops its
 * engine, which still writes into the home: then removal goes on in the background instead of failing the test.
 */
export function removeTree(root) {
  const attempt = () => {
    try {
      rmSync(root, { recursive: true, force: true });
      return true;
    } catch {
      return false;
    }
  };
  if (attempt()) return;
  const until = Date.now() + 30000;
  const again = () => {
    if (!attempt() && Date.now() < until) setTimeout(again, 500).unref();
  };
  setTimeout(again, 500).unref();
}

/**
 * A stand-in `xdg-open` first on PATH: what the app opens in "the browser" is written down instead, one line
 * each, so a test never starts a real browser and can follow the links itself.
 */
export function recordingOpener(root) {
  const bin = join(root, "bin");
  const log = join(root, "opened.txt");
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  return {
    path: `${bin}:${process.env.PATH}`,
    pathBefore: (rest) => `${bin}:${rest}`,
    opened: () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : []),
  };
}

/**
 * Runs `lanterna serve --port 0`; resolves once it printed its address. `recordOpener: false` leaves the system's
 * own `xdg-open` in place, for flows that must not reach the host's opener at all.
 */
export async function startServe({ args = [], env = {}, recordOpener = true } = {}) {
  const home = freshHome();
  const logPath = join(home.root, "events.jsonl");
  const opener = recordOpener ? recordingOpener(home.root) : { pathBefore: (rest) => rest, opened: () => [] };
  const child = spawn(lanternaBin(), ["serve", "--port", "0", ...args], {
    env: {
      ...process.env,
      ...home.env,
      LANTERNA_EVENT_LOG: logPath,
      DISPLAY: "",
      WAYLAND_DISPLAY: "",
      ...env,
      PATH: opener.pathBefore(env.PATH ?? process.env.PATH),
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const lines = createInterface({ input: child.stdout });
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`serve printed nothing in time; stderr: ${stderr}`)), 15000);
    lines.once("line", (l) => {
      clearTimeout(timer);
      resolve(l);
    });
    child.once("exit", (code) => reject(new Error(`serve exited with ${code}: ${stderr}`)));
  });
  const match = /^Lanterna is serving (http:\/\/127\.0\.0\.1:(\d+)\/)#token=(\S+)$/.exec(line);
  if (!match) throw new Error(`unexpected first line: ${line}`);
  const [, origin, port, token] = match;
  return {
    origin,
    port: Number(port),
    token,
    url: `${origin}#token=${token}`,
    home,
    logPath,
    child,
    opened: opener.opened,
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

export async function ipc(server, command, args = {}) {
  const res = await fetch(`${server.origin}ipc/${command}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${server.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  return { status: res.status, body: await res.json() };
}

/** Runs a shell service (dialogs, deep links, test hooks) as the page's bridge does. */
export async function shellService(server, service, args = {}) {
  const res = await fetch(`${server.origin}ipc-shell/${service}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${server.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}

/** PATH with the engine of LANTERNA_TEST_ENGINE first: the app finds `opencode` there as it would installed. */
export function enginePath(engine, rest = process.env.PATH) {
  return `${dirname(engine)}:${rest}`;
}
