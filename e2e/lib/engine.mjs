// The real engine for end-to-end runs: a project folder whose opencode.json points the engine at the scripted
// model, and `opencode serve` on loopback with its own HOME/XDG folders and Basic auth.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { freshHome } from "./serve.mjs";

export const MODEL = { providerID: "mock", modelID: "m1" };

export function engineBin() {
  return process.env.LANTERNA_TEST_ENGINE || "";
}

/** The project configuration that sends every engine request to the model at `baseURL`. */
export function projectConfig(baseURL, extra = {}) {
  return {
    $schema: "https://opencode.ai/config.json",
    provider: {
      mock: {
        npm: "@ai-sdk/openai-compatible",
        name: "Mock",
        options: { baseURL, apiKey: "x" },
        // Images allowed, so attachments reach the model as they would a real one.
        models: { m1: { name: "Mock 1", attachment: true, modalities: { input: ["text", "image"], output: ["text"] } } },
      },
    },
    model: "mock/m1",
    small_model: "mock/m1",
    ...extra,
  };
}

/** Writes opencode.json (and any extra files, path → text) into `dir`, creating it. */
export function writeProject(dir, baseURL, { files = {}, config = {} } = {}) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "opencode.json"), JSON.stringify(projectConfig(baseURL, config), null, 2));
  for (const [path, text] of Object.entries(files)) {
    const full = join(dir, path);
    mkdirSync(join(full, ".."), { recursive: true });
    writeFileSync(full, text);
  }
  return dir;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/**
 * Starts `opencode <command>` (serve by default) in `project` and waits for its health answer.
 * `home` may be shared between starts (a restart keeps the engine's data); by default each start gets its own.
 */
export async function startEngine({ project, command = "serve", home = null, port = 0, timeout = 120000, args = [] }) {
  const bin = engineBin();
  if (!bin) throw new Error("LANTERNA_TEST_ENGINE must name the engine binary");
  const ownHome = home ?? freshHome();
  const username = "opencode";
  const password = randomBytes(16).toString("hex");
  const listen = port || (await freePort());
  const child = spawn(bin, [command, "--hostname", "127.0.0.1", "--port", String(listen), ...args], {
    cwd: project,
    env: {
      ...process.env,
      ...ownHome.env,
      OPENCODE_SERVER_USERNAME: username,
      OPENCODE_SERVER_PASSWORD: password,
      OPENCODE_ENABLE_QUESTION_TOOL: "1",
    },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const origin = `http://127.0.0.1:${listen}`;
  const auth = `Basic ${Buffer.from(`${username}:${password}`).toString("base64")}`;
  const deadline = Date.now() + timeout;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`the engine exited with ${child.exitCode}: ${output.slice(-2000)}`);
    try {
      const res = await fetch(`${origin}/global/health`, { headers: { Authorization: auth } });
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      process.kill(-child.pid, "SIGKILL");
      throw new Error(`the engine did not answer its health check in ${timeout} ms: ${output.slice(-2000)}`);
    }
    await new Promise((r) => setTimeout(r, 200));
  }

  const api = async (method, path, body) => {
    const sep = path.includes("?") ? "&" : "?";
    const res = await fetch(`${origin}${path}${sep}directory=${encodeURIComponent(project)}`, {
      method,
      headers: { Authorization: auth, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${path} answered ${res.status}: ${text.slice(0, 300)}`);
    return text ? JSON.parse(text) : null;
  };

  return {
    origin,
    username,
    password,
    auth,
    project,
    home: ownHome,
    child,
    output: () => output,
    api,
    createSession: (body = {}) => api("POST", "/session", body),
    /** Runs one turn synchronously; the model answers it from its script. */
    prompt: (sessionID, text) =>
      api("POST", `/session/${sessionID}/message`, { model: MODEL, parts: [{ type: "text", text }] }),
    async stop({ keepHome = home !== null } = {}) {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        try {
          process.kill(-child.pid, "SIGTERM");
        } catch {
          // already gone
        }
        const killer = setTimeout(() => {
          try {
            process.kill(-child.pid, "SIGKILL");
          } catch {
            // already gone
          }
        }, 5000);
        await exited;
        clearTimeout(killer);
      }
      if (!keepHome) ownHome.cleanup();
    },
  };
}

/**
 * Environment for `lanterna serve` so that it finds the test engine the way it finds an installed one: a folder
 * holding `opencode` first on PATH. The folder is made under `root`.
 */
export function engineOnPath(root) {
  const dir = join(root, "engine-bin");
  mkdirSync(dir, { recursive: true });
  const link = join(dir, "opencode");
  if (!existsSync(link)) symlinkSync(engineBin(), link);
  return { PATH: `${dir}:${process.env.PATH ?? ""}`, OPENCODE_BIN_PATH: engineBin() };
}
