import { useEffect } from "react";
import { postReady } from "../bridge/windowTransport";

let signalled = false;

/** Marks the page ready once, after the first screen has rendered. */
export function signalReady(win: Window = window) {
  if (signalled) return;
  signalled = true;
  win.document.documentElement.dataset.lanternaReady = "1";
  try {
    postReady(win);
  } catch {
    // the native side may not listen for it
  }
}

export function useReadySignal() {
  useEffect(() => signalReady(), []);
}
