import { redactedJson } from "../native/redact";

export { redactedJson };

/** The text shown for any failure: an error's message, a plain string as it is, else redacted JSON. */
export function errorText(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === "string") return value;
  return redactedJson(value);
}
