import * as z from "zod/mini";
import type { FetchFn } from "../bridge/types";
import { raiseApi401, raiseAuthInvalidated } from "../native/events";
import { appFetch } from "../native/http";
import { withTimeout } from "../native/timeout";
import { localKeyValue, type KeyValue } from "../core/storage";

export const TOKEN_KEY = "quillion.desktopAuth.token";
export const INSTANCE_ID_KEY = "quillion.desktopAuth.instanceId";
export const REQUEST_TIMEOUT_MS = 10_000;
export const AUTH_TIMEOUT_MESSAGE = "Desktop auth request timed out.";
export const NETWORK_FAILURE_TEXT = "登录服务暂时不可用，请稍后重试或联系管理员。";

export class DesktopAuthApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly details: unknown;
  constructor(status: number, code: string, message: string, details?: unknown) {
    super(message);
    this.name = "DesktopAuthApiError";
    this.status = status;
    this.code = code;
    this.details = details;
  }
}

/** The request never got an answer (refused connection, DNS, dropped socket). */
export class DesktopAuthNetworkError extends Error {
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = "DesktopAuthNetworkError";
  }
}

/** The text shown for an account failure. */
export function authErrorText(error: unknown, fallback: string): string {
  if (error instanceof DesktopAuthApiError) return error.message || fallback;
  if (error instanceof DesktopAuthNetworkError) return NETWORK_FAILURE_TEXT;
  if (error instanceof Error) return error.message || fallback;
  return fallback;
}

const user = z.looseObject({
  displayName: z.optional(z.nullable(z.string())),
  phone: z.optional(z.nullable(z.string())),
});

const sessionSchema = z.looseObject({
  authenticated: z.boolean(),
  token: z.optional(z.nullable(z.string())),
  user: z.optional(z.nullable(user)),
  provider: z.optional(z.nullable(z.string())),
});
export type AccountSession = z.infer<typeof sessionSchema>;

const providerSchema = z.looseObject({ id: z.string(), available: z.optional(z.boolean()), label: z.optional(z.string()) });
export type AccountProvider = z.infer<typeof providerSchema>;

const providersAnswer = z.looseObject({ items: z.array(providerSchema) });
const attemptAnswer = z.looseObject({ attemptId: z.string(), pollSecret: z.string(), loginUrl: z.string() });
const statusAnswer = z.looseObject({ status: z.string() });
const exchangeAnswer = z.looseObject({ token: z.optional(z.nullable(z.string())), session: sessionSchema });
const transferAnswer = z.looseObject({ redirectUrl: z.optional(z.nullable(z.string())) });
const anyAnswer = z.unknown();

export type DesktopAttempt = z.infer<typeof attemptAnswer>;
export type ExchangeResult = z.infer<typeof exchangeAnswer>;

/** The token of an authenticated session, trimmed; else empty. */
export function sessionToken(session: AccountSession | null | undefined): string {
  return session?.authenticated ? (session.token ?? "").trim() : "";
}

/** Authenticated, but the hosted profile still lacks a phone number or a display name. */
export function needsPhoneBinding(session: AccountSession | null | undefined): boolean {
  if (!session?.authenticated) return false;
  return !(session.user?.phone ?? "").trim() || !(session.user?.displayName ?? "").trim();
}

export function isSignedIn(session: AccountSession | null | undefined): boolean {
  return !!session?.authenticated && sessionToken(session) !== "" && !needsPhoneBinding(session);
}

function randomBase36(count: number): string {
  let out = "";
  for (let i = 0; i < count; i++) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

/** The installation id: made once, then read back. */
export function instanceId(
  storage: KeyValue,
  uuid: (() => string) | null = globalThis.crypto?.randomUUID?.bind(globalThis.crypto) ?? null,
  now: () => number = Date.now,
): string {
  const stored = storage.get(INSTANCE_ID_KEY)?.trim();
  if (stored) return stored;
  const made = uuid ? uuid() : `desktop-${now().toString(36)}-${randomBase36(8)}`;
  storage.set(INSTANCE_ID_KEY, made);
  return made;
}

export interface AccountClientOptions {
  /** The account service origin; null when the build has none. */
  origin: string | null;
  fetch?: FetchFn;
  storage?: KeyValue;
  win?: Window;
  timeoutMs?: number;
}

interface CallOptions {
  method?: "GET" | "POST";
  body?: unknown;
  token?: string | null;
  /** Replaces the generic defaults of a failure without code or message in its body. */
  failure?: { code: string; message: string };
  /** The answer is not used: a success without a body is fine. */
  allowEmpty?: boolean;
}

export type AccountClient = ReturnType<typeof createAccountClient>;

export function createAccountClient(options: AccountClientOptions) {
  const origin = options.origin;
  const storage = options.storage ?? localKeyValue;
  const win = options.win ?? window;
  const ms = options.timeoutMs ?? REQUEST_TIMEOUT_MS;
  const baseFetch = options.fetch ?? appFetch;
  const timed = withTimeout(
    (input, init) => baseFetch(input, init),
    () => ms,
    AUTH_TIMEOUT_MESSAGE,
  );

  const getToken = () => storage.get(TOKEN_KEY)?.trim() || null;
  const setToken = (token: string | null | undefined) => {
    const t = (token ?? "").trim();
    if (t) storage.set(TOKEN_KEY, t);
  };
  const clearToken = () => storage.remove(TOKEN_KEY);

  async function call<S extends z.ZodMiniType>(path: string, schema: S, opts: CallOptions = {}): Promise<z.infer<S>> {
    if (!origin) throw new DesktopAuthNetworkError("No account service is configured.");
    const headers: Record<string, string> = { Accept: "application/json" };
    if (opts.token) headers.Authorization = `Bearer ${opts.token}`;
    const init: RequestInit = { method: opts.method ?? "GET", headers };
    if (opts.body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(opts.body);
    }
    let response: Response;
    try {
      response = await timed(origin + path, init);
    } catch (error) {
      if (error instanceof Error && error.message === AUTH_TIMEOUT_MESSAGE) throw error;
      throw new DesktopAuthNetworkError(error instanceof Error ? error.message : String(error), { cause: error });
    }
    const text = await response.text().catch(() => "");
    let body: unknown = undefined;
    let json = false;
    if (text) {
      try {
        body = JSON.parse(text);
        json = true;
      } catch {
        // not JSON: handled below
      }
    }
    if (response.ok && !text && opts.allowEmpty) return undefined as z.infer<S>;
    if (!response.ok || !json) {
      if (response.status === 401) raiseApi401(null, win);
      const b = (body && typeof body === "object" ? body : {}) as Record<string, unknown>;
      const code = typeof b.code === "string" && b.code ? b.code : (opts.failure?.code ?? "desktop_auth_request_failed");
      const message = typeof b.message === "string" && b.message ? b.message : (opts.failure?.message ?? "Desktop auth request failed.");
      throw new DesktopAuthApiError(response.status, code, message, body ?? (text || undefined));
    }
    const parsed = schema.safeParse(body);
    if (!parsed.success) {
      throw new DesktopAuthApiError(
        response.status,
        "desktop_auth_invalid_response",
        `The account service answered ${path.split("?")[0]} in an unexpected form.`,
        parsed.error.issues,
      );
    }
    return parsed.data;
  }

  const tokenOr401 = () => {
    const token = getToken();
    if (!token) throw new DesktopAuthApiError(401, "desktop_auth_missing", "Desktop session is missing.");
    return token;
  };

  return {
    origin,
    getToken,
    clearToken,
    instanceId: () => instanceId(storage),

    async providers(): Promise<AccountProvider[]> {
      return (await call("/auth/providers", providersAnswer)).items;
    },

    startAttempt(id: string): Promise<DesktopAttempt> {
      return call("/auth/desktop/attempt", attemptAnswer, { method: "POST", body: { instanceId: id } });
    },

    async attemptStatus(attemptId: string, pollSecret: string): Promise<string> {
      const path = `/auth/desktop/attempt/${encodeURIComponent(attemptId)}/status?pollSecret=${encodeURIComponent(pollSecret)}`;
      return (await call(path, statusAnswer)).status;
    },

    async finishAttempt(attemptId: string, pollSecret: string): Promise<ExchangeResult> {
      const answer = await call("/auth/desktop/exchange", exchangeAnswer, {
        method: "POST",
        body: { attemptId, pollSecret },
      });
      setToken(answer.token ?? answer.session.token);
      return answer;
    },

    async exchangeGrant(grant: string): Promise<ExchangeResult> {
      const answer = await call("/auth/session/exchange", exchangeAnswer, { method: "POST", body: { grant } });
      setToken(answer.token ?? answer.session.token);
      return answer;
    },

    /** The current session; a 401 reads as signed out. */
    async readSession(): Promise<AccountSession> {
      const token = getToken();
      let session: AccountSession;
      try {
        session = await call("/auth/session/me", sessionSchema, {
          token,
          failure: { code: "desktop_auth_session_failed", message: "Failed to load desktop auth session." },
        });
      } catch (error) {
        if (!(error instanceof DesktopAuthApiError && error.status === 401)) throw error;
        session = { authenticated: false };
      }
      if (!session.authenticated && token) {
        clearToken();
        raiseAuthInvalidated("readSession", "unauthorized", win);
      }
      return session;
    },

    /** Always forgets the token, also when the service cannot be reached. */
    async logout(): Promise<void> {
      const token = getToken();
      try {
        await call("/auth/logout", anyAnswer, { method: "POST", token, allowEmpty: true });
      } finally {
        clearToken();
        raiseAuthInvalidated("logout", "cleared", win);
      }
    },

    /** Asks for a one-time link that signs the browser in as this desktop session. */
    async transfer(input: { returnTo?: string; target: "web" | "admin" }): Promise<string | null> {
      const token = tokenOr401();
      try {
        const answer = await call("/auth/session/transfer", transferAnswer, {
          method: "POST",
          token,
          body: { returnTo: input.returnTo || "/account", target: input.target },
        });
        return answer.redirectUrl?.trim() || null;
      } catch (error) {
        if (error instanceof DesktopAuthApiError && error.status === 401) {
          clearToken();
          raiseAuthInvalidated("transfer", "unauthorized", win);
        }
        throw error;
      }
    },

    phoneBindingUrl(): string {
      return `${origin ?? ""}/signin/complete-profile?client=desktop&instanceId=${encodeURIComponent(instanceId(storage))}`;
    },
  };
}
