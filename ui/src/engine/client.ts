import { createOpencodeClient, type OpencodeClient } from "@opencode-ai/sdk/v2/client";
import { isDesktop } from "../bridge/install";
import { appFetch } from "../native/http";
import { withTimeout } from "../native/timeout";
import type { EngineConnection } from "./connection";
import { redactedJson } from "../native/redact";

/** Time allowed until the response head arrives, by request URL. */
export function engineTimeoutMs(url: string): number {
  if (/\/session\/[^/]+\/(prompt_async|command)/.test(url)) return 60_000;
  if (url.includes("/provider/oauth/") || url.includes("/mcp/auth/callback")) return 300_000;
  if (/\/mcp\/.*\w*auth\b/.test(url)) return 90_000;
  return 10_000;
}

/** Adds the connection's authorization to requests that carry none. */
function authorizing(auth: string, next: typeof fetch): typeof fetch {
  return async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = new Request(input, init);
    if (!request.headers.has("authorization")) request.headers.set("authorization", auth);
    return next(request);
  };
}

/** A new engine client per operation; nothing is kept between operations. */
export function createEngineClient(connection: EngineConnection): OpencodeClient {
  const desktop = isDesktop();
  let transport: typeof fetch = withTimeout(appFetch, engineTimeoutMs);
  if (desktop && connection.auth) transport = authorizing(connection.auth, transport);
  return createOpencodeClient({
    baseUrl: connection.baseUrl.replace(/\/+$/, ""),
    directory: connection.directory ?? undefined,
    fetch: transport,
    headers: !desktop && connection.auth ? { Authorization: connection.auth } : undefined,
  });
}

/** Unwraps an SDK answer: data as it is, an error answer as an Error with the best text. */
export function unwrap<T>(result: { data?: T; error?: unknown }): T {
  if (result.error !== undefined && result.error !== null) {
    const e = result.error as { message?: unknown; data?: { message?: unknown } };
    if (e instanceof Error) throw e;
    if (typeof e?.message === "string") throw new Error(e.message);
    if (typeof e?.data?.message === "string") throw new Error(e.data.message);
    if (typeof e === "string") throw new Error(e);
    // An answer without a message is shown as it is, less any credentials it carries.
    throw new Error(redactedJson(e));
  }
  return result.data as T;
}

/**
 * Unwraps an answer that must be a list: none is an empty list, and anything else that is not a list is an
 * error in our words rather than data the screens would fail to iterate.
 */
export function unwrapList<T>(result: { data?: T[]; error?: unknown }, what: string): T[] {
  const data: unknown = unwrap(result);
  if (data === undefined || data === null) return [];
  if (!Array.isArray(data)) throw new Error(`The engine answered ${what} with something that is not a list.`);
  return data as T[];
}
