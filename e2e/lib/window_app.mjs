// The GTK window started for a test under Xvfb, with a page script whose reports (`bridge.shell("test.report",
// …)`) come back as "[shell] report {json}" lines on its standard output.
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { startAccounts } from "./accounts.mjs";
import { freshHome, lanternaBin, recordingOpener } from "./serve.mjs";
import { screenshot, startXvfb } from "./xvfb.mjs";

const artifacts = new URL("../artifacts/", import.meta.url).pathname;

/**
 * A page script running `steps` (statements of an async function) with these at hand: `bridge`, `report(args)`,
 * `named(name)` (a button or element by its accessible name), `sleep(ms)` and `until(find, ms, what, every)`.
 * A throw is reported as the stage "error", which ends every wait of the test at once.
 */
export function pageScript(steps) {
  return `(async () => {
  const bridge = window.__LANTERNA_BRIDGE__;
  const report = (args) => bridge.shell("test.report", args);
  const named = (name) => [...document.querySelectorAll("button, [aria-label]")].find(
    (e) => e.getAttribute("aria-label") === name || (e.tagName === "BUTTON" && e.textContent.trim() === name));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (find, ms, what, every = 100) => {
    const end = Date.now() + ms;
    for (;;) {
      const found = find();
      if (found) return found;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await sleep(every);
    }
  };
  try {
${steps}
  } catch (e) {
    await report({ stage: "error", error: String(e) });
  }
})();`;
}

/**
 * What a window test runs in: Xvfb, the real account service on a port of its own, a fresh home and an xdg-open
 * there that records what it is asked to open. `startWindow` starts the window there with a page script; `stop`
 * ends all of it, the window first.
 */
export async function startWindowHarness() {
  let accounts;
  let xvfb;
  try {
    accounts = await startAccounts();
    xvfb = await startXvfb();
  } catch (e) {
    await xvfb?.stop();
    await accounts?.stop();
    throw e;
  }
  const home = freshHome();
  const harness = {
    accounts,
    xvfb,
    home,
    opener: recordingOpener(home.root),
    /** The window once started. */
    win: null,
    /** Starts the window on `script` (page-script text), signing in at `accounts`; `env` adds to its environment. */
    startWindow(script, env = {}) {
      const file = join(home.root, "script.js");
      writeFileSync(file, script);
      harness.win = startWindowApp({
        display: xvfb.display,
        script: file,
        env: { ...home.env, LANTERNA_ACCOUNT_ORIGIN: accounts.origin, ...env },
      });
      return harness.win;
    },
    /** A picture of the whole screen in e2e/artifacts, for a person to look at. */
    async screenshot(name) {
      mkdirSync(artifacts, { recursive: true });
      await screenshot(xvfb.display, join(artifacts, name));
    },
    async stop() {
      await harness.win?.stop();
      await xvfb.stop();
      await accounts.stop();
      home.cleanup();
    },
  };
  return harness;
}

export function startWindowApp({ display, script, env = {} }) {
  const reports = [];
  const waiters = [];
  const app = spawn(lanternaBin(), [], {
    env: {
      ...process.env,
      ...env,
      DISPLAY: display,
      WAYLAND_DISPLAY: "",
      LANTERNA_SOFTWARE_RENDERING: "1",
      WEBKIT_DISABLE_DMABUF_RENDERER: "1",
      NO_AT_BRIDGE: "1",
      GTK_USE_PORTAL: "0",
      LANTERNA_TEST_HOOKS: "1",
      LANTERNA_TEST_SCRIPT: script,
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  createInterface({ input: app.stdout }).on("line", (line) => {
    if (!line.startsWith("[shell] report ")) return;
    const r = JSON.parse(line.slice(15));
    reports.push(r);
    for (const w of [...waiters]) {
      if (w.stage === r.stage || r.stage === "error") {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(r);
      }
    }
  });
  return {
    app,
    reports,
    /** The first report of `stage` (or an "error" report), waiting for it when it has not come yet. */
    nextReport(stage, timeoutMs = 120000) {
      const found = reports.find((r) => r.stage === stage || r.stage === "error");
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no "${stage}" report; got ${JSON.stringify(reports)}`)), timeoutMs);
        waiters.push({ stage, resolve: (r) => (clearTimeout(timer), resolve(r)) });
      });
    },
    async stop() {
      if (app.exitCode !== null || app.signalCode !== null) return;
      const exited = new Promise((r) => app.once("exit", r));
      app.kill("SIGTERM");
      await exited;
    },
  };
}
