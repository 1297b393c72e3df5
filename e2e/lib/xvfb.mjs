// A private X server for one test run: Xvfb picks a free display and tells us its number.
import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";

const run = promisify(execFile);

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

/** Map state of the top-level window with this title ("IsViewable", "IsUnMapped"), or null. */
export async function mapState(display, title) {
  try {
    const { stdout } = await run("xwininfo", ["-display", display, "-name", title]);
    return /Map State: (\w+)/.exec(stdout)?.[1] ?? null;
  } catch {
    return null;
  }
}

export async function screenshot(display, path) {
  await run("import", ["-display", display, "-window", "root", path]);
}

/** Standard deviation of the picture's grey levels (0 for a single flat colour). */
export async function pictureSpread(path) {
  const { stdout } = await run("convert", [path, "-colorspace", "Gray", "-format", "%[fx:standard_deviation]", "info:"]);
  return Number(stdout.trim());
}

export async function closeWindow(display, title) {
  await run("python3", [new URL("./x11_close.py", import.meta.url).pathname, title], { env: { ...process.env, DISPLAY: display } });
}
