import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { withTimeout } from "./timeout";

const hang = (_input: RequestInfo | URL, init?: RequestInit) =>
  new Promise<Response>((_, reject) => {
    init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
  });

describe("request time-outs", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("fails with the time-out message when the timer fires and aborts the request", async () => {
    let signal: AbortSignal | undefined;
    const f = withTimeout(
      (input, init) => ((signal = init?.signal ?? undefined), hang(input, init)),
      () => 1000,
    );
    const p = f("http://x/");
    const check = expect(p).rejects.toThrow("Request timed out.");
    await vi.advanceTimersByTimeAsync(1000);
    await check;
    expect(signal?.aborted).toBe(true);
  });

  it("an abort raised by the platform reads as a time-out", async () => {
    const f = withTimeout(
      () => Promise.reject(new DOMException("x", "AbortError")),
      () => 1000,
    );
    await expect(f("http://x/")).rejects.toThrow("Request timed out.");
  });

  it("the caller's own abort is not a time-out", async () => {
    const f = withTimeout(hang, () => 1000);
    const c = new AbortController();
    const p = f("http://x/", { signal: c.signal });
    c.abort();
    await expect(p).rejects.toThrow("aborted");
  });

  it("after the head arrived, the caller can still cancel the streamed body", async () => {
    let inner: AbortSignal | undefined;
    const f = withTimeout(
      async (_i, init) => ((inner = init?.signal ?? undefined), new Response("x")),
      () => 1000,
    );
    const c = new AbortController();
    await f("http://x/", { signal: c.signal });
    await vi.advanceTimersByTimeAsync(5000);
    expect(inner?.aborted).toBe(false);
    c.abort();
    expect(inner?.aborted).toBe(true);
  });

  it.each([0, -1, Number.NaN, Infinity])("time-out %s means none", async (ms) => {
    const inner = vi.fn().mockResolvedValue(new Response("ok"));
    const f = withTimeout(inner, () => ms);
    await f("http://x/");
    expect(inner.mock.calls[0][1]).toBeUndefined();
  });
});
