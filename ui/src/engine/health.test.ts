import { describe, expect, it, vi } from "vitest";
import { waitForHealth, type HealthDeps } from "./health";

function clock(answers: (() => Response | Promise<Response>)[]) {
  let t = 0;
  const calls: { url: string; auth: string | null }[] = [];
  const deps: HealthDeps = {
    now: () => t,
    sleep: async (ms) => void (t += ms),
    fetch: vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      calls.push({ url: input instanceof Request ? input.url : input.toString(), auth: new Headers(init?.headers).get("authorization") });
      // The last answer repeats.
      const next = answers.length > 1 ? answers.shift()! : answers[0];
      return next();
    }),
  };
  return { deps, calls };
}

const json =
  (body: unknown, status = 200) =>
  () =>
    new Response(JSON.stringify(body), { status });

describe("waiting for engine health", () => {
  it("polls until healthy, with the given credentials", async () => {
    const { deps, calls } = clock([json({ healthy: false }), json({ healthy: true, version: "1" })]);
    await expect(waitForHealth("http://127.0.0.1:4096/", "Basic abc", 12_000, deps)).resolves.toEqual({ healthy: true, version: "1" });
    expect(calls).toHaveLength(2);
    expect(calls[0]).toEqual({ url: "http://127.0.0.1:4096/global/health", auth: "Basic abc" });
  });

  it.each<[string, (() => Response | Promise<Response>)[], string]>([
    ["always unhealthy", [json({ healthy: false })], "Server reported unhealthy"],
    ["refused", [() => Promise.reject(new Error("connection refused"))], "connection refused"],
  ])("fails at the deadline with the last reason: %s", async (_n, answers, message) => {
    const { deps, calls } = clock(answers);
    await expect(waitForHealth("http://h", null, 1_000, deps)).rejects.toThrow(message);
    expect(calls).toHaveLength(4);
    expect(calls[0].auth).toBeNull();
  });

  it("a zero time-out fails without asking", async () => {
    const { deps } = clock([json({ healthy: true })]);
    await expect(waitForHealth("http://h", null, 0, deps)).rejects.toThrow("Timed out waiting for server health");
  });
});
