// A real program started by a test on loopback: its own temporary folder with HOME and XDG folders inside, so
// it reads and writes nothing of the caller's, and its address from the "listening on http://…" line it prints.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

export interface ProgramFolder {
  root: string;
  /** Makes (when missing) and answers the folder at `parts` under root. */
  dir: (...parts: string[]) => string;
}

/** How to start the program on what was made for it; the test may keep more beside. */
export interface Prepared {
  args: string[];
  cwd?: string;
  env?: Record<string, string>;
}

export interface LoopbackProgram<P extends Prepared = Prepared> {
  child: ChildProcessWithoutNullStreams;
  baseUrl: string;
  root: string;
  /** What `prepare` answered. */
  prepared: P;
  /** Ends the program (SIGTERM), waits for it, and removes its folder. */
  stop: () => Promise<void>;
}

export interface LoopbackProgramOptions {
  /** Names the program in the errors of a failed start. */
  name: string;
  bin: string;
  timeoutMs: number;
}

/** Starts `bin` after `prepare` made what it needs under its folder. */
export async function startLoopbackProgram<P extends Prepared>(
  options: LoopbackProgramOptions,
  prepare: (folder: ProgramFolder) => P,
): Promise<LoopbackProgram<P>> {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "lanterna-program-")));
  const dir = (...parts: string[]) => {
    const p = path.join(root, ...parts);
    fs.mkdirSync(p, { recursive: true });
    return p;
  };
  const prepared = prepare({ root, dir });
  const { args, cwd, env = {} } = prepared;
  const child = spawn(options.bin, args, {
    cwd,
    env: {
      PATH: process.env.PATH,
      HOME: dir("home"),
      XDG_CONFIG_HOME: dir("xdg", "config"),
      XDG_DATA_HOME: dir("xdg", "data"),
      XDG_CACHE_HOME: dir("xdg", "cache"),
      XDG_STATE_HOME: dir("xdg", "state"),
      ...env,
    },
    stdio: ["pipe", "pipe", "pipe"],
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await exited;
    }
    fs.rmSync(root, { recursive: true, force: true });
  };
  let output = "";
  try {
    const baseUrl = await new Promise<string>((resolve, rejectNow) => {
      const reject = (error: Error) => {
        clearTimeout(timer);
        rejectNow(error);
      };
      const timer = setTimeout(() => reject(new Error(`${options.name} did not start: ${output}`)), options.timeoutMs);
      // Programs differ in which stream carries the line: both are read, and both go into a failure's message.
      const onLine = (line: string) => {
        output += `${line}\n`;
        const m = /listening on (http:\/\/\S+)/.exec(line);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      };
      readline.createInterface({ input: child.stdout }).on("line", onLine);
      readline.createInterface({ input: child.stderr }).on("line", onLine);
      child.on("error", (e) => reject(new Error(`${options.name} did not start: ${e.message}`)));
      // "close" comes once its output is read to the end, so the message has all of it.
      child.on("close", (code) => reject(new Error(`${options.name} exited (${code}): ${output}`)));
    });
    return { child, baseUrl, root, prepared, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
