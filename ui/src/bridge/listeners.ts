/** Named event listeners shared by both transports. */
export function createListenerHub() {
  const byName = new Map<string, Set<(payload: unknown) => void>>();
  return {
    add(name: string, cb: (payload: unknown) => void): () => void {
      let set = byName.get(name);
      if (!set) byName.set(name, (set = new Set()));
      set.add(cb);
      return () => {
        set.delete(cb);
        if (set.size === 0) byName.delete(name);
      };
    },
    emit(name: string, payload: unknown) {
      for (const cb of [...(byName.get(name) ?? [])]) {
        try {
          cb(payload);
        } catch (error) {
          console.error(`listener for ${name} failed`, error);
        }
      }
    },
    size: () => byName.size,
  };
}

/** Native code may hand values as JSON text or as literals; accept both. */
export function decodeNativeValue(value: unknown): unknown {
  if (typeof value !== "string") return value;
  try {
    return JSON.parse(value);
  } catch {
    return value;
  }
}
