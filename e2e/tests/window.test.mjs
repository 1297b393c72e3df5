// The real GTK window under Xvfb: first paint, a screenshot that is not blank, close hides, and a second
// launch folding into the first (deep links forwarded, plain paths not).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { createInterface } from "node:readline";
import { startAccounts } from "../lib/accounts.mjs";
import { freshHome, lanternaBin } from "../lib/serve.mjs";
import { CONVERT, PYTHON, closeWindow, mapState, pictureSpread, screenshot, startXvfb } from "../lib/xvfb.mjs";

const haveTools = ["Xvfb", "import", CONVERT, PYTHON].every(
  (tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status === 0,
) && spawnSync(PYTHON, ["-c", "import Xlib"]).status === 0;

const artifacts = new URL("../artifacts/", import.meta.url).pathname;
let xvfb;
let accounts;
let home;
let app;
let env;
const stdoutLines = [];
const waiters = [];

function waitForLine(pattern, timeoutMs = 30000) {
  const found = stdoutLines.find((l) => pattern.test(l));
  if (found) return Promise.resolve(found);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no line ${pattern} in time; got:\n${stdoutLines.join("\n")}`)), timeoutMs);
    waiters.push({ pattern, resolve: (l) => (clearTimeout(timer), resolve(l)) });
  });
}

function events() {
  const path = join(home.root, "events.jsonl");
  if (!existsSync(path)) return [];
  return readFileSync(path, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

async function until(check, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
}

function secondLaunch(args) {
  const started = Date.now();
  const result = spawnSync(lanternaBin(), args, { env, timeout: 15000, encoding: "utf8" });
  return { status: result.status, ms: Date.now() - started, stderr: result.stderr };
}

describe("desktop window", { skip: haveTools ? false : "needs Xvfb, imagemagick and python3-xlib" }, () => {
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    xvfb = await startXvfb();
    // The window's own account service on a port of its own: never the fixed one another run may hold.
    accounts = await startAccounts();
    home = freshHome();
    env = {
      ...process.env,
      ...home.env,
      DISPLAY: xvfb.display,
      WAYLAND_DISPLAY: "",
      LANTERNA_EVENT_LOG: join(home.root, "events.jsonl"),
      LANTERNA_SOFTWARE_RENDERING: "1",
      WEBKIT_DISABLE_DMABUF_RENDERER: "1",
      NO_AT_BRIDGE: "1",
      QUILLION_DEV_MODE: "1",
      LANTERNA_ACCOUNT_ORIGIN: accounts.origin,
    };
    app = spawn(lanternaBin(), [], { env, stdio: ["ignore", "pipe", "inherit"] });
    createInterface({ input: app.stdout }).on("line", (line) => {
      stdoutLines.push(line);
      for (const w of [...waiters]) {
        if (w.pattern.test(line)) {
          waiters.splice(waiters.indexOf(w), 1);
          w.resolve(line);
        }
      }
    });
  });

  after(async () => {
    if (app && app.exitCode === null) {
      const exited = new Promise((r) => app.once("exit", r));
      app.kill("SIGTERM");
      await exited;
    }
    await xvfb?.stop();
    await accounts?.stop();
    home?.cleanup();
  });

  test("the page comes up and is painted", async () => {
    await waitForLine(/^\[shell\] ready$/);
    assert.equal(await until(() => mapState(xvfb.display, "Lanterna").then((s) => s === "IsViewable")), true);
    // The ready signal comes from the page's first render; give the compositor a moment to show it.
    await new Promise((r) => setTimeout(r, 500));
    const shot = join(artifacts, "window.png");
    await screenshot(xvfb.display, shot);
    const spread = await pictureSpread(shot);
    assert.ok(spread > 0.02, `the screenshot looks blank (grey spread ${spread})`);
  });

  test("development mode (exactly \"1\") names the process \"Lanterna - Dev\"", () => {
    assert.equal(readFileSync(`/proc/${app.pid}/comm`, "utf8").trim(), "Lanterna - Dev");
  });

  test("the close button hides the window and the process keeps running", async () => {
    await closeWindow(xvfb.display, "Lanterna");
    assert.equal(await until(() => mapState(xvfb.display, "Lanterna").then((s) => s === "IsUnMapped")), true);
    assert.equal(app.exitCode, null, "closing must not end the process");
  });

  test("a second launch without arguments shows the window and forwards nothing", async () => {
    const before = events().length;
    const second = secondLaunch([]);
    assert.equal(second.status, 0, second.stderr);
    assert.equal(await until(() => mapState(xvfb.display, "Lanterna").then((s) => s === "IsViewable")), true);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(events().length, before);
  });

  test("a deep link reaches the running instance; a plain file path does not", async () => {
    assert.equal(secondLaunch(["lanterna://connect-remote?x=1"]).status, 0);
    const first = await until(() => events().find((e) => e.event === "lanterna:deep-link-native"));
    assert.deepEqual(first, { event: "lanterna:deep-link-native", payload: ["lanterna://connect-remote?x=1"] });

    assert.equal(secondLaunch([join(home.root, "notes.txt")]).status, 0);
    assert.equal(secondLaunch(["  lanterna://marker  "]).status, 0);
    const all = await until(() => {
      const list = events().filter((e) => e.event === "lanterna:deep-link-native");
      return list.length >= 2 ? list : null;
    });
    assert.deepEqual(all.map((e) => e.payload), [["lanterna://connect-remote?x=1"], ["lanterna://marker"]]);
  });

  test("quitting ends the process cleanly", async () => {
    const exited = new Promise((r) => app.once("exit", (code) => r(code)));
    app.kill("SIGTERM");
    assert.equal(await exited, 0);
  });
});
