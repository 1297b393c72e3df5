/** Key-value access that never throws: a failing read is "absent", a failing write is dropped. */
export interface KeyValue {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export function safeStorage(getStorage: () => Storage | undefined): KeyValue {
  return {
    get(key) {
      try {
        return getStorage()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        getStorage()?.setItem(key, value);
      } catch {
        // quota or privacy mode: the value just does not survive a restart
      }
    },
    remove(key) {
      try {
        getStorage()?.removeItem(key);
      } catch {
        // same as above
      }
    },
  };
}

export const localKeyValue: KeyValue = safeStorage(() => (typeof window === "undefined" ? undefined : window.localStorage));

export function memoryKeyValue(initial: Record<string, string> = {}): KeyValue & { dump(): Record<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    get: (key) => data.get(key) ?? null,
    set: (key, value) => void data.set(key, value),
    remove: (key) => void data.delete(key),
    dump: () => Object.fromEntries(data),
  };
}

export function readJson(kv: KeyValue, key: string): unknown {
  const raw = kv.get(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}
