import { listenNative } from "./http";

export const SANDBOX_PROGRESS_EVENT = "lanterna://sandbox-create-progress";
export const API_401_EVENT = "quillion:api-401";
export const AUTH_INVALIDATED_EVENT = "quillion:desktop-auth-invalidated";
export const FOCUS_PROMPT_EVENT = "quillion:focusPrompt";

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

export function raiseApi401(win: Window = window) {
  win.dispatchEvent(new CustomEvent(API_401_EVENT));
}

export function raiseAuthInvalidated(source: string, reason: string, win: Window = window) {
  win.dispatchEvent(new CustomEvent(AUTH_INVALIDATED_EVENT, { detail: { source, reason } }));
}

export function requestPromptFocus(win: Window = window) {
  win.dispatchEvent(new CustomEvent(FOCUS_PROMPT_EVENT));
}
