import { bytesToBase64 } from "./base64";
import { createListenerHub } from "./listeners";
import { relayedResponse } from "./response";
import { createSseParser, parseEventData } from "./sse";
import { REQUEST_CANCELLED, type FetchFn, type LanternaBridge, type NativeRequest } from "./types";

export const SERVE_TOKEN_KEY = "lanterna.serveToken";

export interface HttpTransportOptions {
  origin: string;
  token: string;
  fetch?: FetchFn;
  /** Delay before the event stream reconnects after it dropped. */
  reconnectDelayMs?: (attempt: number) => number;
}

/**
 * Takes `#token=T` out of the address (so it never lingers in history or gets copied)
 * and keeps it for this tab; later loads of the tab read it back.
 */
export function takeServeToken(win: Window): string | null {
  const match = /(?:^#|&)token=([^&]*)/.exec(win.location.hash);
  if (match) {
    const token = decodeURIComponent(match[1]);
    try {
      win.sessionStorage.setItem(SERVE_TOKEN_KEY, token);
    } catch {
      // storage refused: the token still works for this page
    }
    const url = win.location.pathname + win.location.search;
    win.history.replaceState(win.history.state, "", url);
    return token || null;
  }
  try {
    return win.sessionStorage.getItem(SERVE_TOKEN_KEY) || null;
  } catch {
    return null;
  }
}

async function errorOf(res: Response): Promise<string> {
  const text = await res.text().catch(() => "");
  try {
    const parsed = JSON.parse(text) as { error?: unknown };
    if (parsed && typeof parsed.error === "string") return parsed.error;
  } catch {
    // not JSON
  }
  return text.trim() || `HTTP ${res.status}`;
}

function isAbort(error: unknown): boolean {
  return error instanceof DOMException ? error.name === "AbortError" : (error as { name?: string } | null)?.name === "AbortError";
}

/** Bridge over the `lanterna serve` HTTP routes; every call carries the bearer token. */
export function createHttpTransport(options: HttpTransportOptions): LanternaBridge {
  const doFetch: FetchFn = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  const base = options.origin.replace(/\/+$/, "");
  const auth = `Bearer ${options.token}`;
  const hub = createListenerHub();
  const delay = options.reconnectDelayMs ?? ((attempt) => Math.min(10_000, 500 * 2 ** attempt));
  let stream: AbortController | null = null;

  async function post(path: string, args: unknown): Promise<unknown> {
    let res: Response;
    try {
      res = await doFetch(`${base}${path}`, {
        method: "POST",
        headers: { Authorization: auth, "Content-Type": "application/json" },
        body: JSON.stringify(args ?? {}),
      });
    } catch (error) {
      throw error instanceof Error ? error.message : String(error);
    }
    if (!res.ok) throw await errorOf(res);
    const text = await res.text();
    if (!text) return null;
    try {
      return JSON.parse(text);
    } catch {
      throw `Invalid answer from ${path}`;
    }
  }

  async function runEvents(controller: AbortController) {
    let attempt = 0;
    while (!controller.signal.aborted) {
      try {
        const res = await doFetch(`${base}/ipc/events`, {
          headers: { Authorization: auth, Accept: "text/event-stream" },
          signal: controller.signal,
        });
        if (!res.ok || !res.body) throw new Error(await errorOf(res));
        attempt = 0;
        const parser = createSseParser();
        const reader = res.body.getReader();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          for (const ev of parser.push(value)) hub.emit(ev.event, parseEventData(ev.data));
        }
      } catch (error) {
        if (controller.signal.aborted || isAbort(error)) return;
      }
      if (controller.signal.aborted) return;
      await new Promise((r) => setTimeout(r, delay(attempt++)));
    }
  }

  return {
    served: true,
    invoke: (command, args) => post(`/ipc/${encodeURIComponent(command)}`, args),
    shell: (service, args) => post(`/ipc-shell/${encodeURIComponent(service)}`, args),
    listen(event, cb) {
      const off = hub.add(event, cb);
      if (!stream) {
        stream = new AbortController();
        void runEvents(stream);
      }
      return () => {
        off();
        if (hub.size() === 0 && stream) {
          stream.abort();
          stream = null;
        }
      };
    },
    async fetch(req: NativeRequest, signal?: AbortSignal) {
      if (signal?.aborted) throw new Error(REQUEST_CANCELLED);
      let res: Response;
      try {
        res = await doFetch(`${base}/ipc-http`, {
          method: "POST",
          headers: { Authorization: auth, "Content-Type": "application/json" },
          body: JSON.stringify({
            method: req.method,
            url: req.url,
            headers: req.headers,
            body: req.body ? bytesToBase64(req.body) : null,
          }),
          signal,
        });
      } catch (error) {
        if (signal?.aborted || isAbort(error)) throw new Error(REQUEST_CANCELLED, { cause: error });
        throw error instanceof Error ? error : new Error(String(error));
      }
      if (res.status !== 200) throw new Error(await errorOf(res));
      const status = Number(res.headers.get("x-lanterna-status"));
      if (!Number.isInteger(status)) throw new Error("Native HTTP answer has no upstream status");
      let headers: [string, string][] = [];
      try {
        const parsed: unknown = JSON.parse(res.headers.get("x-lanterna-headers") ?? "[]");
        if (Array.isArray(parsed)) headers = parsed.filter(isHeaderPair);
      } catch {
        // keep no headers
      }
      const body = res.body ? cancellable(res.body, signal) : null;
      return relayedResponse(status, headers, body);
    },
  };
}

/** Makes a cancelled body read fail with the same text as a cancelled request. */
function cancellable(body: ReadableStream<Uint8Array>, signal?: AbortSignal): ReadableStream<Uint8Array> {
  const reader = body.getReader();
  return new ReadableStream<Uint8Array>({
    async pull(controller) {
      try {
        const { value, done } = await reader.read();
        if (done) controller.close();
        else controller.enqueue(value);
      } catch (error) {
        controller.error(signal?.aborted || isAbort(error) ? new Error(REQUEST_CANCELLED) : error);
      }
    },
    cancel(reason) {
      return reader.cancel(reason);
    },
  });
}

function isHeaderPair(value: unknown): value is [string, string] {
  return Array.isArray(value) && value.length === 2 && typeof value[0] === "string" && typeof value[1] === "string";
}
