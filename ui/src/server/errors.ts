export interface QuillionServerErrorInit {
  status: number;
  code: string;
  message: string;
  details?: unknown;
}

/** A failed quillion-server call: the HTTP status and the server's own `code`, `message` and `details`. */
export class QuillionServerError extends Error {
  readonly status: number;
  readonly code: string;
  readonly details: unknown;

  constructor(init: QuillionServerErrorInit) {
    super(init.message);
    this.name = "QuillionServerError";
    this.status = init.status;
    this.code = init.code;
    this.details = init.details ?? null;
  }
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v : null);

/** The error for a non-success answer, from its parsed body (null when it had none or it was not JSON). */
export function errorFromAnswer(status: number, statusText: string, body: unknown): QuillionServerError {
  const record = isRecord(body) ? body : null;
  return new QuillionServerError({
    status,
    code: text(record?.code) ?? "request_failed",
    // Answers carried by the native HTTP service may have no status text.
    message: text(record?.message) ?? (text(statusText) || `Request failed with status ${status}`),
    details: record?.details ?? null,
  });
}
