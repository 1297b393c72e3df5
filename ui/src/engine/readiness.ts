import { createStore } from "zustand/vanilla";
import type { EngineInfo } from "../native/types";

type EngineIdentity = Pick<EngineInfo, "baseUrl" | "pid">;

/**
 * Local engines that have answered healthy, by address and process. An engine that was just spawned is not
 * asked anything before it is in here: its first requests would only fail or time out while it starts.
 */
export const engineReadiness = createStore<{ ready: Record<string, true>; retired: Record<string, true> }>()(() => ({
  ready: {},
  retired: {},
}));

/** Address and process: a restart on the same address is another engine that has to answer again. */
export function engineIdentity(info: EngineIdentity | null | undefined): string | null {
  const url = info?.baseUrl?.trim().replace(/\/+$/, "");
  if (!url) return null;
  return `${url}#${info?.pid ?? ""}`;
}

export function isEngineReady(info: EngineIdentity | null | undefined): boolean {
  const id = engineIdentity(info);
  return id !== null && readyById(engineReadiness.getState(), id);
}

export function readyById(state: { ready: Record<string, true>; retired: Record<string, true> }, id: string | null): boolean {
  return id !== null && state.ready[id] === true && state.retired[id] !== true;
}

/**
 * The engine is about to be replaced (another start stops it first): nothing more is asked of it, so the
 * screens wait for its successor instead of showing its refusals. `revive` undoes it when no start happened.
 */
export function retireEngine(info: EngineIdentity | null | undefined): () => void {
  const id = engineIdentity(info);
  if (id === null || engineReadiness.getState().retired[id]) return () => {};
  engineReadiness.setState((s) => ({ retired: { ...s.retired, [id]: true } }));
  return () =>
    engineReadiness.setState((s) => {
      const retired = { ...s.retired };
      delete retired[id];
      return { retired };
    });
}

export function markEngineReady(info: EngineIdentity | null | undefined): void {
  const id = engineIdentity(info);
  if (id === null || engineReadiness.getState().ready[id]) return;
  // Only the latest few are kept: every start takes a new address.
  const kept = Object.keys(engineReadiness.getState().ready).slice(-7);
  engineReadiness.setState((s) => {
    const retired = { ...s.retired };
    delete retired[id];
    return { ready: { ...Object.fromEntries(kept.map((k) => [k, true as const])), [id]: true }, retired };
  });
}

/** The engine's state with its address withheld until that engine has answered healthy. */
export function readyEngine<T extends EngineIdentity>(info: T | null | undefined, ready: boolean): T | null | undefined {
  if (!info || ready || !info.baseUrl) return info;
  return { ...info, baseUrl: null };
}
