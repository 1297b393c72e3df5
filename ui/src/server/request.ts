import { appFetch } from "../native/http";
import { withTimeout } from "../native/timeout";
import { raiseApi401 } from "../native/events";
import { errorFromAnswer, QuillionServerError } from "./errors";

/** Time allowed for the response head, by operation family (milliseconds). */
export const SERVER_TIMEOUTS = {
  health: 3_000,
  workspaces: 8_000,
  config: 10_000,
  messaging: 10_000,
  export: 30_000,
  import: 30_000,
  bundle: 20_000,
  binary: 60_000,
  other: 10_000,
} as const;

export interface Credentials {
  token?: string | null;
  hostToken?: string | null;
}

export interface RequestSpec {
  method: string;
  /** Path with its query, already encoded. */
  path: string;
  timeoutMs: number;
  json?: unknown;
  form?: FormData;
  /** Multipart and binary requests carry only the authorization headers. */
  kind?: "json" | "bare";
}

export interface LenientAnswer<T = unknown> {
  ok: boolean;
  status: number;
  json: T | null;
}

export interface BinaryAnswer {
  data: Uint8Array;
  contentType: string | null;
  filename: string | null;
}

function headersFor(credentials: Credentials, kind: "json" | "bare"): Headers {
  const headers = new Headers();
  if (kind === "json") headers.set("Content-Type", "application/json");
  if (credentials.token) headers.set("Authorization", `Bearer ${credentials.token}`);
  if (credentials.hostToken) headers.set("X-Quillion-Host-Token", credentials.hostToken);
  return headers;
}

/** Sends one request; the time-out covers the wait for the response head only. */
export async function send(baseUrl: string, credentials: Credentials, spec: RequestSpec): Promise<Response> {
  const kind = spec.kind ?? (spec.form ? "bare" : "json");
  const init: RequestInit = { method: spec.method, headers: headersFor(credentials, kind) };
  if (spec.form) init.body = spec.form;
  else if (spec.json !== undefined) init.body = JSON.stringify(spec.json);
  const transport = withTimeout(appFetch, () => spec.timeoutMs);
  return transport(`${baseUrl}${spec.path}`, init);
}

/** The body parsed as JSON: an empty body is null; text that is not JSON gives `undefined`. */
export async function readJson(response: Response): Promise<{ text: string; json: unknown }> {
  const text = await response.text();
  if (!text.trim()) return { text, json: null };
  try {
    return { text, json: JSON.parse(text) as unknown };
  } catch {
    return { text, json: undefined };
  }
}

/** The error of a non-success answer; a 401 raises the window event (once: callers build it once per call). */
export function failure(response: Response, body: unknown): QuillionServerError {
  const error = errorFromAnswer(response.status, response.statusText, body === undefined ? null : body);
  if (response.status === 401) raiseApi401({ code: error.code, message: error.message });
  return error;
}

/** A JSON call: the parsed answer on success, else the error type. */
export async function requestJson<T>(baseUrl: string, credentials: Credentials, spec: RequestSpec): Promise<T> {
  const response = await send(baseUrl, credentials, spec);
  const { json } = await readJson(response);
  if (!response.ok) throw failure(response, json);
  if (json === undefined) {
    throw new QuillionServerError({
      status: response.status,
      code: "invalid_response",
      message: "The server's answer is not valid JSON.",
    });
  }
  return json as T;
}

/** A lenient call: never fails on status; the body parsed when possible, null otherwise. */
export async function requestLenient<T>(baseUrl: string, credentials: Credentials, spec: RequestSpec): Promise<LenientAnswer<T>> {
  const response = await send(baseUrl, credentials, spec);
  const { json } = await readJson(response).catch(() => ({ json: null }));
  if (response.status === 401) {
    const error = errorFromAnswer(response.status, response.statusText, json ?? null);
    raiseApi401({ code: error.code, message: error.message });
  }
  return { ok: response.ok, status: response.status, json: json === undefined ? null : (json as T) };
}

function decodePercent(value: string): string | null {
  try {
    return decodeURIComponent(value);
  } catch {
    return null;
  }
}

/**
 * The file name of a content-disposition header: the "filename*=UTF-8''" form before "filename=" (which
 * also stands in when the first is malformed).
 */
export function filenameFromDisposition(header: string | null | undefined): string | null {
  if (!header) return null;
  const extended = /filename\*\s*=\s*([^;]+)/i.exec(header);
  if (extended) {
    const value = extended[1].trim().replace(/^"(.*)"$/, "$1");
    const utf8 = /^UTF-8'[^']*'(.*)$/i.exec(value);
    if (utf8) {
      const name = decodePercent(utf8[1]);
      if (name) return name;
    }
  }
  const quoted = /(?:^|;)\s*filename\s*=\s*"((?:[^"\\]|\\.)*)"/i.exec(header);
  if (quoted) return quoted[1].replace(/\\(.)/g, "$1") || null;
  const plain = /(?:^|;)\s*filename\s*=\s*([^;]+)/i.exec(header);
  return plain ? plain[1].trim() || null : null;
}

/** A binary download: bytes, content type and file name; a failure is built from the body as for JSON. */
export async function requestBinary(baseUrl: string, credentials: Credentials, spec: RequestSpec): Promise<BinaryAnswer> {
  const response = await send(baseUrl, credentials, { ...spec, kind: "bare" });
  if (!response.ok) {
    const { json } = await readJson(response);
    throw failure(response, json);
  }
  return {
    data: new Uint8Array(await response.arrayBuffer()),
    contentType: response.headers.get("content-type"),
    filename: filenameFromDisposition(response.headers.get("content-disposition")),
  };
}
