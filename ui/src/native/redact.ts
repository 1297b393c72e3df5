const SECRET_NAME = /token|secret|authorization|cookie|password/i;

/**
 * JSON for showing raw records: secret-looking members are replaced, a repeated object
 * becomes "<circular>" and a value JSON cannot write becomes "<unserializable>".
 */
export function redactedJson(value: unknown, indent?: number): string {
  const seen = new WeakSet<object>();
  const replacer = function (this: unknown, key: string, v: unknown): unknown {
    if (key && SECRET_NAME.test(key)) return "[redacted]";
    if (typeof v === "bigint" || typeof v === "symbol") return "<unserializable>";
    if (v && typeof v === "object") {
      if (seen.has(v)) return "<circular>";
      seen.add(v);
    }
    return v;
  };
  try {
    const text = JSON.stringify(value, replacer, indent);
    return text === undefined ? "<unserializable>" : text;
  } catch {
    return "<unserializable>";
  }
}
