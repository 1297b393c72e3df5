// What every part of the interface store is built with.
import type { ThemeMode } from "../prefs";
import type { KeyValue } from "../storage";

export interface StoreEnv {
  storage: KeyValue;
  desktop: boolean;
  macos: boolean;
  applyTheme?: (mode: ThemeMode) => void;
  now?: () => number;
}

/** A slice sees only its own part of the store; the one store is composed in store.ts. */
export interface SliceTools<S> {
  set: (partial: Partial<S>) => void;
  get: () => S;
  now: () => number;
}

export const cleanId = (id: string | null | undefined) => (typeof id === "string" ? id.trim() : "");

export function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
}
