// @vitest-environment node
import fs from "node:fs";
import { describe, expect, it } from "vitest";
import { startLoopbackProgram } from "./loopbackProgram";

// Small shell programs stand in for a real one: what they print, and when they end, is the whole test.
const roots: string[] = [];
const start = (script: string, bin = "/bin/sh") =>
  startLoopbackProgram({ name: "the program", bin, timeoutMs: 3_000 }, ({ root, dir }) => {
    roots.push(root);
    return { args: ["-c", script], cwd: dir("work"), env: { MARK: "from-prepare" } };
  });

describe("a program started on loopback", () => {
  it.each([
    ["standard output", 'echo "listening on http://127.0.0.1:4321"; exec sleep 30'],
    ["standard error", 'echo "program listening on http://127.0.0.1:4321 now" >&2; exec sleep 30'],
  ])("finds its address on %s, runs in its own home, and stop ends it and removes its folder", async (_, script) => {
    const program = await start(script);
    expect(program.baseUrl).toBe("http://127.0.0.1:4321");
    expect(program.prepared.cwd).toBe(`${program.root}/work`);
    expect(fs.existsSync(`${program.root}/home`)).toBe(true);
    await program.stop();
    expect(program.child.signalCode).toBe("SIGTERM");
    expect(fs.existsSync(program.root)).toBe(false);
  });

  it.each([
    {
      what: "exits before it listens",
      script: 'echo "no port free ($MARK)"; exit 3',
      message: /^the program exited \(3\): no port free \(from-prepare\)\n$/,
    },
    { what: "never prints its address", script: 'echo "starting"; exec sleep 30', message: /^the program did not start: starting\n$/ },
    {
      what: "cannot be run at all",
      bin: "/nonexistent/program",
      script: "",
      message: /^the program did not start: spawn \/nonexistent\/program ENOENT$/,
    },
  ])("a program that $what fails the start in words that say so, and leaves no folder", async ({ bin, script, message }) => {
    await expect(start(script, bin)).rejects.toThrow(message);
    expect(fs.existsSync(roots.at(-1)!)).toBe(false);
  });
});
