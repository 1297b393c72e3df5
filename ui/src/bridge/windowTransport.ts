import { createListenerHub, decodeNativeValue } from "./listeners";
import { relayedResponse } from "./response";
import { REQUEST_CANCELLED, type FetchFn, type LanternaBridge, type NativeRequest } from "./types";

/** Where the page's HTTP requests enter native code: a path of the app's own origin, so no CORS applies. */
export const HTTP_RELAY_PATH = "/__lanterna/http";

interface MessageHandler {
  postMessage(message: string): void;
}

interface PendingCall {
  resolve(value: unknown): void;
  reject(reason: string): void;
}

/** Callbacks native code evaluates on the page. */
export interface NativeCallbacks {
  resolve(id: number, ok: boolean, value: unknown): void;
  emit(name: string, payload: unknown): void;
}

declare global {
  interface Window {
    __lanternaNative?: NativeCallbacks;
    webkit?: { messageHandlers?: { lanterna?: MessageHandler } };
  }
}

export function windowHandler(win: Window): MessageHandler | undefined {
  return win.webkit?.messageHandlers?.lanterna;
}

function isAbort(error: unknown): boolean {
  return (error as { name?: string } | null)?.name === "AbortError";
}

/** Reads the relay's head frame (4-byte big-endian length, then JSON) and hands back the rest of the body. */
async function readHead(reader: ReadableStreamDefaultReader<Uint8Array>) {
  let buffered = new Uint8Array(0);
  const need = async (n: number) => {
    while (buffered.length < n) {
      const { value, done } = await reader.read();
      if (done) throw new Error("Native HTTP answer ended before its head");
      const next = new Uint8Array(buffered.length + value.length);
      next.set(buffered);
      next.set(value, buffered.length);
      buffered = next;
    }
  };
  await need(4);
  const length = new DataView(buffered.buffer, buffered.byteOffset, 4).getUint32(0);
  await need(4 + length);
  const head = JSON.parse(new TextDecoder().decode(buffered.subarray(4, 4 + length))) as {
    status?: number;
    headers?: [string, string][];
    error?: string;
  };
  return { head, rest: buffered.subarray(4 + length) };
}

/** The body after the head: what was read with the head first, then the rest as it arrives. */
function bodyAfterHead(
  first: Uint8Array,
  reader: ReadableStreamDefaultReader<Uint8Array>,
  signal?: AbortSignal,
): ReadableStream<Uint8Array> {
  let pendingFirst: Uint8Array | null = first.length > 0 ? first : null;
  return new ReadableStream<Uint8Array>({
    async pull(controller) {
      if (pendingFirst) {
        controller.enqueue(pendingFirst);
        pendingFirst = null;
        return;
      }
      try {
        const { value, done } = await reader.read();
        if (done) controller.close();
        else controller.enqueue(value);
      } catch (error) {
        controller.error(
          new Error(signal?.aborted || isAbort(error) ? REQUEST_CANCELLED : "Failed to read response: the connection was interrupted"),
        );
      }
    },
    cancel(reason) {
      return reader.cancel(reason);
    },
  });
}

/**
 * The native HTTP service over the app's scheme: one `fetch` per request, the upstream request described in a
 * header, its body as the body; the answer streams back as bytes.
 */
export async function relayFetch(doFetch: FetchFn, req: NativeRequest, signal?: AbortSignal): Promise<Response> {
  if (signal?.aborted) throw new Error(REQUEST_CANCELLED);
  const description = encodeURIComponent(JSON.stringify({ method: req.method, url: req.url, headers: req.headers }));
  let res: Response;
  try {
    res = await doFetch(HTTP_RELAY_PATH, {
      method: "POST",
      headers: { "x-lanterna-request": description },
      body: req.body && req.body.length > 0 ? (req.body as Uint8Array<ArrayBuffer>) : null,
      cache: "no-store",
      signal,
    });
  } catch (error) {
    if (signal?.aborted || isAbort(error)) throw new Error(REQUEST_CANCELLED, { cause: error });
    throw error instanceof Error ? error : new Error(String(error));
  }
  if (!res.body) throw new Error("Native HTTP answer has no body");
  const reader = res.body.getReader();
  let parsed: Awaited<ReturnType<typeof readHead>>;
  try {
    parsed = await readHead(reader);
  } catch (error) {
    void reader.cancel().catch(() => {});
    if (signal?.aborted || isAbort(error)) throw new Error(REQUEST_CANCELLED, { cause: error });
    throw error instanceof Error ? error : new Error(String(error));
  }
  const { head, rest } = parsed;
  if (typeof head.error === "string") {
    void reader.cancel().catch(() => {});
    throw new Error(head.error);
  }
  const status = Number(head.status);
  if (!Number.isInteger(status)) throw new Error("Native HTTP answer has no upstream status");
  const headers = Array.isArray(head.headers) ? head.headers.filter((p) => Array.isArray(p) && p.length === 2) : [];
  return relayedResponse(status, headers, bodyAfterHead(rest, reader, signal));
}

/** Bridge over the GTK web view's script message handler. */
export function createWindowTransport(handler: MessageHandler, win: Window, doFetch?: FetchFn): LanternaBridge {
  let nextId = 1;
  const calls = new Map<number, PendingCall>();
  const hub = createListenerHub();
  const pageFetch: FetchFn = doFetch ?? ((input, init) => win.fetch(input, init));

  const post = (message: Record<string, unknown>) => handler.postMessage(JSON.stringify(message));

  function call(kind: "invoke" | "shell", field: "command" | "service", name: string, args: Record<string, unknown>) {
    const id = nextId++;
    return new Promise<unknown>((resolve, reject) => {
      calls.set(id, { resolve, reject });
      try {
        post({ id, kind, [field]: name, args: args ?? {} });
      } catch (error) {
        calls.delete(id);
        reject(error instanceof Error ? error.message : String(error));
      }
    });
  }

  win.__lanternaNative = {
    resolve(id, ok, value) {
      const pending = calls.get(id);
      if (!pending) return;
      calls.delete(id);
      if (ok) pending.resolve(decodeNativeValue(value));
      else pending.reject(typeof value === "string" ? value : JSON.stringify(value));
    },
    emit(name, payload) {
      hub.emit(name, decodeNativeValue(payload));
    },
  };

  return {
    invoke: (command, args) => call("invoke", "command", command, args),
    shell: (service, args) => call("shell", "service", service, args),
    listen: (event, cb) => hub.add(event, cb),
    fetch: (req: NativeRequest, signal?: AbortSignal) => relayFetch(pageFetch, req, signal),
  };
}

export function postReady(win: Window) {
  windowHandler(win)?.postMessage(JSON.stringify({ kind: "ready" }));
}
