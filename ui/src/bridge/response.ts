// Statuses whose responses never carry a body.
const NO_BODY = new Set([101, 103, 204, 205, 304]);

export function statusHasBody(status: number): boolean {
  return !NO_BODY.has(status);
}

/**
 * Builds a `Response` for an answer relayed by native code. The constructor refuses
 * statuses outside 200..599 (e.g. 101, 103), so those get a 200 shell with the real status.
 */
export function relayedResponse(status: number, headers: [string, string][], body: ReadableStream<Uint8Array> | null): Response {
  const h = new Headers();
  for (const [k, v] of headers) {
    try {
      h.append(k, v);
    } catch {
      // A header the page's Headers refuses is dropped rather than failing the whole answer.
    }
  }
  const streamed = statusHasBody(status) ? body : null;
  if (!statusHasBody(status)) void body?.cancel().catch(() => {});
  if (status >= 200 && status <= 599) return new Response(streamed, { status, headers: h });
  const res = new Response(null, { status: 200, headers: h });
  Object.defineProperty(res, "status", { value: status });
  Object.defineProperty(res, "ok", { value: false });
  return res;
}

/** Reads a request's parts into the shape the native HTTP service takes. */
export async function toNativeRequest(input: RequestInfo | URL, init?: RequestInit) {
  const request = new Request(input, init);
  const headers: [string, string][] = [];
  request.headers.forEach((v, k) => headers.push([k, v]));
  let body: Uint8Array | null = null;
  if (request.method !== "GET" && request.method !== "HEAD" && request.body !== null) {
    body = new Uint8Array(await request.arrayBuffer());
  }
  return { request, native: { method: request.method, url: request.url, headers, body } };
}
