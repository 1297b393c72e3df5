import { currentBridge } from "../bridge/install";
import { toNativeRequest } from "../bridge/response";
import { REQUEST_CANCELLED } from "../bridge/types";

/**
 * `fetch`-compatible function: in desktop mode requests travel through the native HTTP
 * service (so they are not bound by the web view's origin rules); otherwise the page's fetch.
 */
export async function appFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const bridge = currentBridge();
  if (!bridge) return globalThis.fetch(input, init);
  const { request, native } = await toNativeRequest(input, init);
  const signal = init?.signal ?? request.signal;
  if (signal?.aborted) throw new Error(REQUEST_CANCELLED);
  return bridge.fetch(native, signal ?? undefined);
}

/** Listens to a named native event; outside the desktop, or on failure, listens to nothing. */
export function listenNative(event: string, cb: (payload: unknown) => void): () => void {
  const bridge = currentBridge();
  if (!bridge) return () => {};
  try {
    return bridge.listen(event, cb);
  } catch {
    return () => {};
  }
}
