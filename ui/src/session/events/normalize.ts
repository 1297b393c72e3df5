// Engine payloads arrive in three wrappings; everything downstream sees one shape.

export interface EngineEvent {
  type: string;
  properties: Record<string, unknown>;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** {type "sync", name, data}, {type, properties} or {payload: {type, properties}}; anything else is null. */
export function normalizeEvent(payload: unknown): EngineEvent | null {
  if (!isRecord(payload)) return null;
  if (payload.type === "sync" && typeof payload.name === "string" && isRecord(payload.data)) {
    const type = payload.name.replace(/\.1$/, "");
    return type ? { type, properties: payload.data } : null;
  }
  if (typeof payload.type === "string" && payload.type && isRecord(payload.properties)) {
    return { type: payload.type, properties: payload.properties };
  }
  if (isRecord(payload.payload)) {
    const inner = payload.payload;
    if (typeof inner.type === "string" && inner.type && isRecord(inner.properties)) {
      return { type: inner.type, properties: inner.properties };
    }
  }
  return null;
}
