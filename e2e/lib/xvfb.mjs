// A private X server for one test run: Xvfb picks a free display and tells us its number.
import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { promisify } from "node:util";

const run = promisify(execFile);

// Debian's own tools: a python or convert earlier on PATH may be a different one without the X11 module.
export const PYTHON = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
const helper = new URL("./x11_window.py", import.meta.url).pathname;
export const CONVERT = existsSync("/usr/bin/convert") ? "/usr/bin/convert" : "convert";

export async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("Xvfb did not start")), 10000);
    child.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    child.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return {
    display,
    async stop() {
      if (child.exitCode !== null) return;
      const exited = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await exited;
    },
  };
}

/** Map state of the app's main window with this title ("IsViewable", "IsUnMapped"), or null. */
export async function mapState(display, title) {
  try {
    const { stdout } = await run(PYTHON, [helper, "state", title], { env: { ...process.env, DISPLAY: display } });
    return stdout.trim();
  } catch {
    return null;
  }
}

export async function screenshot(display, path) {
  await run("import", ["-display", display, "-window", "root", path]);
}

/** Standard deviation of the picture's grey levels (0 for a single flat colour). */
export async function pictureSpread(path) {
  const { stdout } = await run(CONVERT, [path, "-colorspace", "Gray", "-format", "%[fx:standard_deviation]", "info:"]);
  return Number(stdout.trim());
}

export async function closeWindow(display, title) {
  await run(PYTHON, [helper, "close", title], { env: { ...process.env, DISPLAY: display } });
}

/** Focuses the window with this title and types into it (see x11_window.py for "<ctrl-l>" and "<return>"). */
export async function typeInto(display, title, ...texts) {
  await run(PYTHON, [helper, "type", title, ...texts], { env: { ...process.env, DISPLAY: display } });
}

/** Clicks at x, y inside the window with this title. */
export async function clickIn(display, title, x, y) {
  await run(PYTHON, [helper, "click", title, String(x), String(y)], { env: { ...process.env, DISPLAY: display } });
}
