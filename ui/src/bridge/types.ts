export type FetchFn = (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;

/** A request carried by the native HTTP service. */
export interface NativeRequest {
  method: string;
  url: string;
  headers: [string, string][];
  body: Uint8Array | null;
}

/** The object either transport installs as `window.__LANTERNA_BRIDGE__`; its presence means desktop mode. */
export interface LanternaBridge {
  /** Runs a native command; rejects with the native error string. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): () => void;
  fetch(req: NativeRequest, signal?: AbortSignal): Promise<Response>;
  shell(service: string, args: Record<string, unknown>): Promise<unknown>;
  /** The page is in the person's own browser (`lanterna serve`), not the app's window: links open here. */
  served?: boolean;
}

declare global {
  interface Window {
    __LANTERNA_BRIDGE__?: LanternaBridge;
  }
}

export const REQUEST_CANCELLED = "Request cancelled";
