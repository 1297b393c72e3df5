import { useEffect, useState } from "react";
import { receiveText, revealFrame, type RevealState } from "./reveal";

/** Time and animation frames; tests pass their own. */
export interface FrameClock {
  now(): number;
  request(callback: () => void): number;
  cancel(id: number): void;
}

export const browserClock: FrameClock = {
  now: () => performance.now(),
  request: (cb) => requestAnimationFrame(() => cb()),
  cancel: (id) => cancelAnimationFrame(id),
};

/** The part of `text` to show now: streamed text is revealed a slice per frame, the rest at stream end. */
export function useSmoothText(key: string, text: string, streaming: boolean, clock: FrameClock = browserClock): string {
  const [state, setState] = useState<RevealState>(() => receiveText(null, key, text, streaming, clock.now()));
  let current = state;
  const behind = current.shown < current.target.length;
  if (state.key !== key || state.target !== text || (!streaming && behind)) {
    current = receiveText(state, key, text, streaming, clock.now());
    setState(current);
  }
  useEffect(() => {
    if (current.shown >= current.target.length) return;
    const id = clock.request(() => setState((s) => revealFrame(s, clock.now())));
    return () => clock.cancel(id);
  }, [current, clock]);
  return current.shown >= current.target.length ? current.target : current.target.slice(0, current.shown);
}
