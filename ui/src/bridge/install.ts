import { createHttpTransport, takeServeToken } from "./httpTransport";
import type { LanternaBridge } from "./types";
import { createWindowTransport, windowHandler } from "./windowTransport";

export type TransportKind = "window" | "http" | "none";

/** Picks the transport, installs `window.__LANTERNA_BRIDGE__` and says which one it chose. */
export function installBridge(win: Window = window): TransportKind {
  if (win.__LANTERNA_BRIDGE__) return "window";
  const handler = windowHandler(win);
  if (handler) {
    win.__LANTERNA_BRIDGE__ = createWindowTransport(handler, win);
    return "window";
  }
  const token = takeServeToken(win);
  if (token) {
    win.__LANTERNA_BRIDGE__ = createHttpTransport({ origin: win.location.origin, token });
    return "http";
  }
  return "none";
}

export function currentBridge(): LanternaBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__LANTERNA_BRIDGE__;
}

/** Desktop mode is checked anew on every call. */
export function isDesktop(): boolean {
  return currentBridge() !== undefined;
}

/** The page runs in a browser tab of `lanterna serve`: it has the native commands but no window of its own. */
export function isServedPage(): boolean {
  return currentBridge()?.served === true;
}
