// The GTK window started for a test under Xvfb, with a page script whose reports (`bridge.shell("test.report",
// …)`) come back as "[shell] report {json}" lines on its standard output.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { lanternaBin } from "./serve.mjs";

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
