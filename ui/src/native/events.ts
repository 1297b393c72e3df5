import { listenNative } from "./http";

export const SANDBOX_PROGRESS_EVENT = "lanterna://sandbox-create-progress";
/** Raised on the window whenever a service answers 401, so the account gate can react. */
export const API_401_EVENT = "quillion:api-401";
export const AUTH_INVALIDATED_EVENT = "quillion:desktop-auth-invalidated";

export interface SandboxProgress {
  runId: string | null;
  message: string | null;
  containerName: string | null;
  containerState: string | null;
  error: string | null;
}

const str = (v: unknown) => (typeof v === "string" ? v : null);

export function parseSandboxProgress(payload: unknown): SandboxProgress | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  const nested = (p.payload && typeof p.payload === "object" ? p.payload : {}) as Record<string, unknown>;
  return {
    runId: str(p.runId),
    message: str(p.message),
    containerName: str(nested.containerName),
    containerState: str(nested.containerState),
    error: str(nested.error),
  };
}

export function onSandboxProgress(cb: (progress: SandboxProgress) => void): () => void {
  return listenNative(SANDBOX_PROGRESS_EVENT, (payload) => {
    const progress = parseSandboxProgress(payload);
    if (progress) cb(progress);
  });
}

export interface Api401Detail {
  code: string;
  message: string;
}

/** Does nothing without a window: the server client also runs where there is none. */
export function raiseApi401(detail: Api401Detail | null, win: EventTarget | undefined = globalThis.window) {
  if (!win || typeof win.dispatchEvent !== "function") return;
  win.dispatchEvent(new CustomEvent(API_401_EVENT, { detail }));
}

export function raiseAuthInvalidated(source: string, reason: string, win: Window = window) {
  win.dispatchEvent(new CustomEvent(AUTH_INVALIDATED_EVENT, { detail: { source, reason } }));
}
