import type { FetchFn } from "../bridge/types";

export const REQUEST_TIMED_OUT = "Request timed out.";

function isAbortLike(error: unknown): boolean {
  const name = (error as { name?: string } | null)?.name;
  return name === "AbortError" || name === "TimeoutError";
}

/**
 * Races each request against a timer (chosen per request); when it fires the request is
 * aborted and fails with `message`. A time-out that is not a positive finite number means none.
 */
export function withTimeout(fetchFn: FetchFn, timeoutFor: (url: string) => number, message = REQUEST_TIMED_OUT): FetchFn {
  return async (input, init) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    const ms = timeoutFor(url);
    if (!(Number.isFinite(ms) && ms > 0)) return fetchFn(input, init);
    const caller = init?.signal ?? (input instanceof Request ? input.signal : undefined);
    const controller = new AbortController();
    const forward = () => controller.abort(caller?.reason);
    if (caller?.aborted) forward();
    else caller?.addEventListener("abort", forward, { once: true });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timedOut = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        controller.abort();
        reject(new Error(message));
      }, ms);
    });
    try {
      return await Promise.race([fetchFn(input, { ...init, signal: controller.signal }), timedOut]);
    } catch (error) {
      // An abort the caller did not ask for came from the platform: report it as a time-out.
      if (!caller?.aborted && isAbortLike(error)) throw new Error(message, { cause: error });
      throw error;
    } finally {
      // The caller's abort keeps reaching the request after its head arrived, so a streamed
      // body can still be cancelled.
      clearTimeout(timer);
    }
  };
}
