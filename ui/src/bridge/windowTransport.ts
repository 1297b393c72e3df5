import { base64ToBytes, bytesToBase64 } from "./base64";
import { createListenerHub, decodeNativeValue } from "./listeners";
import { relayedResponse } from "./response";
import { REQUEST_CANCELLED, type LanternaBridge, type NativeRequest } from "./types";

interface MessageHandler {
  postMessage(message: string): void;
}

interface PendingCall {
  resolve(value: unknown): void;
  reject(reason: string): void;
}

interface PendingHttp {
  resolve(res: Response): void;
  reject(err: Error): void;
  controller?: ReadableStreamDefaultController<Uint8Array>;
  headSeen: boolean;
  done: boolean;
}

/** Callbacks native code evaluates on the page. */
export interface NativeCallbacks {
  resolve(id: number, ok: boolean, value: unknown): void;
  emit(name: string, payload: unknown): void;
  httpHead(id: number, status: number, headers: [string, string][] | string): void;
  httpChunk(id: number, base64: string): void;
  httpEnd(id: number, error: string | null): void;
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

/** Bridge over the GTK web view's script message handler. */
export function createWindowTransport(handler: MessageHandler, win: Window): LanternaBridge {
  let nextId = 1;
  const calls = new Map<number, PendingCall>();
  const requests = new Map<number, PendingHttp>();
  const hub = createListenerHub();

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

  function finishHttp(id: number, error: string | null) {
    const pending = requests.get(id);
    if (!pending || pending.done) return;
    pending.done = true;
    requests.delete(id);
    if (!pending.headSeen) {
      pending.reject(new Error(error ?? "Request failed"));
      return;
    }
    try {
      if (error) pending.controller?.error(new Error(error));
      else pending.controller?.close();
    } catch {
      // stream already cancelled by the reader
    }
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
    httpHead(id, status, headers) {
      const pending = requests.get(id);
      if (!pending || pending.headSeen) return;
      pending.headSeen = true;
      const list = (decodeNativeValue(headers) as [string, string][] | null) ?? [];
      const body = new ReadableStream<Uint8Array>({
        start(controller) {
          pending.controller = controller;
        },
        cancel() {
          if (pending.done) return;
          pending.done = true;
          requests.delete(id);
          post({ id, kind: "httpCancel" });
        },
      });
      pending.resolve(relayedResponse(status, list, body));
    },
    httpChunk(id, base64) {
      const pending = requests.get(id);
      if (!pending?.controller || pending.done) return;
      try {
        pending.controller.enqueue(base64ToBytes(base64));
      } catch {
        // reader went away; the cancel callback tells native code
      }
    },
    httpEnd(id, error) {
      finishHttp(id, error);
    },
  };

  return {
    invoke: (command, args) => call("invoke", "command", command, args),
    shell: (service, args) => call("shell", "service", service, args),
    listen: (event, cb) => hub.add(event, cb),
    fetch(req: NativeRequest, signal?: AbortSignal) {
      if (signal?.aborted) return Promise.reject(new Error(REQUEST_CANCELLED));
      const id = nextId++;
      return new Promise<Response>((resolve, reject) => {
        requests.set(id, { resolve, reject, headSeen: false, done: false });
        signal?.addEventListener(
          "abort",
          () => {
            if (!requests.has(id)) return;
            post({ id, kind: "httpCancel" });
            finishHttp(id, REQUEST_CANCELLED);
          },
          { once: true },
        );
        try {
          post({
            id,
            kind: "http",
            request: {
              method: req.method,
              url: req.url,
              headers: req.headers,
              body: req.body ? bytesToBase64(req.body) : null,
            },
          });
        } catch (error) {
          requests.delete(id);
          reject(error instanceof Error ? error : new Error(String(error)));
        }
      });
    },
  };
}

export function postReady(win: Window) {
  windowHandler(win)?.postMessage(JSON.stringify({ kind: "ready" }));
}
