import { createStore } from "zustand/vanilla";
import type { EngineInfo } from "../native/types";

type EngineIdentity = Pick<EngineInfo, "baseUrl" | "pid">;

/**
 * Local engines that have answered healthy, by address and process. An engine that was just spawned is not
 * asked anything before it is in here: its first requests would only fail or time out while it starts.
 */
export const engineReadiness = createStore<{ ready: Record<string, true> }>()(() => ({ ready: {} }));

/** Address and process: a restart on the same address is another engine that has to answer again. */
export function engineIdentity(info: EngineIdentity | null | undefined): string | null {
  const url = info?.baseUrl?.trim().replace(/\/+$/, "");
  if (!url) return null;
  return `${url}#${info?.pid ?? ""}`;
}

export function isEngineReady(info: EngineIdentity | null | undefined): boolean {
  const id = engineIdentity(info);
  return id !== null && engineReadiness.getState().ready[id] === true;
}

export function markEngineReady(info: EngineIdentity | null | undefined): void {
  const id = engineIdentity(info);
  if (id === null || engineReadiness.getState().ready[id]) return;
  // Only the latest few are kept: every start takes a new address.
  const kept = Object.keys(engineReadiness.getState().ready).slice(-7);
  engineReadiness.setState({ ready: { ...Object.fromEntries(kept.map((k) => [k, true as const])), [id]: true } });
}

/** The engine's state with its address withheld until that engine has answered healthy. */
export function readyEngine<T extends EngineIdentity>(info: T | null | undefined, ready: boolean): T | null | undefined {
  if (!info || ready || !info.baseUrl) return info;
  return { ...info, baseUrl: null };
}
