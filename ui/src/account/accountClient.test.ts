import { afterEach, describe, expect, it, vi } from "vitest";
import { API_401_EVENT, AUTH_INVALIDATED_EVENT } from "../native/events";
import { memoryKeyValue } from "../core/storage";
import {
  authErrorText,
  createAccountClient,
  DesktopAuthApiError,
  DesktopAuthNetworkError,
  instanceId,
  INSTANCE_ID_KEY,
  NETWORK_FAILURE_TEXT,
  TOKEN_KEY,
} from "./accountClient";

const ORIGIN = "https://account.example.test";

const urlOf = (input: RequestInfo | URL) => (typeof input === "string" ? input : input instanceof URL ? input.href : input.url);

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

type Reply = { status?: number; body?: unknown; text?: string } | Error;

/** A fetch that records each request and answers from a route table ("METHOD /path" without query). */
function fakeService(routes: Record<string, Reply>) {
  const sent: Sent[] = [];
  const fetch = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = urlOf(input);
    const method = init?.method ?? "GET";
    sent.push({
      url,
      method,
      headers: { ...(init?.headers as Record<string, string>) },
      body: typeof init?.body === "string" ? JSON.parse(init.body) : undefined,
    });
    const reply = routes[`${method} ${new URL(url).pathname}`] ?? { status: 404, body: {} };
    if (reply instanceof Error) throw reply;
    const text = reply.text ?? (reply.body === undefined ? "" : JSON.stringify(reply.body));
    return new Response(text || null, { status: reply.status ?? 200 });
  });
  return { fetch, sent };
}

function setup(routes: Record<string, Reply>, stored: Record<string, string> = {}) {
  const service = fakeService(routes);
  const storage = memoryKeyValue(stored);
  const events: { type: string; detail: unknown }[] = [];
  const record = (e: Event) => events.push({ type: e.type, detail: (e as CustomEvent).detail });
  window.addEventListener(API_401_EVENT, record);
  window.addEventListener(AUTH_INVALIDATED_EVENT, record);
  cleanups.push(() => {
    window.removeEventListener(API_401_EVENT, record);
    window.removeEventListener(AUTH_INVALIDATED_EVENT, record);
  });
  const client = createAccountClient({ origin: ORIGIN, fetch: service.fetch, storage, win: window });
  return { client, storage, events, ...service };
}

const cleanups: (() => void)[] = [];
afterEach(() => {
  cleanups.splice(0).forEach((f) => f());
  vi.useRealTimers();
});

type Client = ReturnType<typeof createAccountClient>;
type Run = (c: Client) => Promise<unknown>;

const SESSION = { authenticated: true, token: "tok-1", user: { displayName: "王", phone: "138" }, provider: "test" };

describe("account client requests", () => {
  it.each<[string, Run, string, string, unknown, boolean]>([
    ["providers", (c) => c.providers(), "GET", "/auth/providers", undefined, false],
    ["start attempt", (c) => c.startAttempt("inst-1"), "POST", "/auth/desktop/attempt", { instanceId: "inst-1" }, false],
    [
      "attempt status",
      (c) => c.attemptStatus("a/1", "s&2"),
      "GET",
      "/auth/desktop/attempt/a%2F1/status?pollSecret=s%262",
      undefined,
      false,
    ],
    ["finish attempt", (c) => c.finishAttempt("a1", "s2"), "POST", "/auth/desktop/exchange", { attemptId: "a1", pollSecret: "s2" }, false],
    ["exchange grant", (c) => c.exchangeGrant("g1"), "POST", "/auth/session/exchange", { grant: "g1" }, false],
    ["read session", (c) => c.readSession(), "GET", "/auth/session/me", undefined, true],
    ["sign out", (c) => c.logout(), "POST", "/auth/logout", undefined, true],
    ["transfer", (c) => c.transfer({ target: "web" }), "POST", "/auth/session/transfer", { returnTo: "/account", target: "web" }, true],
  ])("%s", async (_name, run, method, path, body, withToken) => {
    const { client, sent } = setup(
      {
        "GET /auth/providers": { body: { items: [] } },
        "POST /auth/desktop/attempt": { body: { attemptId: "a", pollSecret: "p", loginUrl: "https://x" } },
        "GET /auth/desktop/attempt/a%2F1/status": { body: { status: "pending" } },
        "POST /auth/desktop/exchange": { body: { token: "t", session: SESSION } },
        "POST /auth/session/exchange": { body: { token: "t", session: SESSION } },
        "GET /auth/session/me": { body: SESSION },
        "POST /auth/logout": { status: 204 },
        "POST /auth/session/transfer": { body: { redirectUrl: "https://x/r" } },
      },
      { [TOKEN_KEY]: "stored-token" },
    );
    await run(client);
    expect(sent).toHaveLength(1);
    const [req] = sent;
    expect(req.method).toBe(method);
    expect(req.url).toBe(ORIGIN + path);
    expect(req.headers.Accept).toBe("application/json");
    expect(req.headers.Authorization).toBe(withToken ? "Bearer stored-token" : undefined);
    expect(req.headers["Content-Type"]).toBe(body === undefined ? undefined : "application/json");
    expect(req.body).toEqual(body);
  });

  it("builds the phone binding page address with the installation id", () => {
    const { client } = setup({}, { [INSTANCE_ID_KEY]: "inst 1" });
    expect(client.phoneBindingUrl()).toBe(`${ORIGIN}/signin/complete-profile?client=desktop&instanceId=inst%201`);
  });
});

describe("account client failures", () => {
  it.each([
    [
      "401 with code and message",
      { status: 401, body: { code: "expired", message: "Session expired." } },
      401,
      "expired",
      "Session expired.",
      true,
    ],
    ["500 without a body", { status: 500 }, 500, "desktop_auth_request_failed", "Desktop auth request failed.", false],
    [
      "502 with an HTML page",
      { status: 502, text: "<html>bad gateway</html>" },
      502,
      "desktop_auth_request_failed",
      "Desktop auth request failed.",
      false,
    ],
    ["200 that is not JSON", { status: 200, text: "ok" }, 200, "desktop_auth_request_failed", "Desktop auth request failed.", false],
    [
      "200 of the wrong shape",
      { status: 200, body: { items: "none" } },
      200,
      "desktop_auth_invalid_response",
      "The account service answered /auth/providers in an unexpected form.",
      false,
    ],
  ] as const)("%s", async (_name, reply, status, code, message, raised401) => {
    const { client, events } = setup({ "GET /auth/providers": reply });
    const error = await client.providers().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(DesktopAuthApiError);
    expect(error).toMatchObject({ name: "DesktopAuthApiError", status, code, message });
    expect(authErrorText(error, "fallback")).toBe(message);
    expect(events.some((e) => e.type === API_401_EVENT)).toBe(raised401);
  });

  it("a refused connection is a network failure with its own display text", async () => {
    const { client } = setup({ "GET /auth/providers": new TypeError("Failed to fetch") });
    const error = await client.providers().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(DesktopAuthNetworkError);
    expect(authErrorText(error, "fallback")).toBe(NETWORK_FAILURE_TEXT);
  });

  it("a session read failure other than 401 carries the session defaults", async () => {
    const { client, storage } = setup({ "GET /auth/session/me": { status: 503 } }, { [TOKEN_KEY]: "keep" });
    await expect(client.readSession()).rejects.toMatchObject({
      status: 503,
      code: "desktop_auth_session_failed",
      message: "Failed to load desktop auth session.",
    });
    expect(storage.get(TOKEN_KEY)).toBe("keep");
  });

  it("gives up after 10 s with the time-out message", async () => {
    vi.useFakeTimers();
    const hanging = vi.fn(
      (_input: RequestInfo | URL, init?: RequestInit) =>
        new Promise<Response>((_resolve, reject) =>
          init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
        ),
    );
    const client = createAccountClient({ origin: ORIGIN, fetch: hanging, storage: memoryKeyValue() });
    const result = client.providers().catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(hanging.mock.calls[0][1]?.signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const error = await result;
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe("Desktop auth request timed out.");
  });
});

describe("token bookkeeping", () => {
  it.each<[string, Run, string]>([
    ["exchanging a grant", (c) => c.exchangeGrant("g"), "POST /auth/session/exchange"],
    ["finishing an attempt", (c) => c.finishAttempt("a", "s"), "POST /auth/desktop/exchange"],
  ])("%s stores the trimmed token", async (_name, run, route) => {
    const { client, storage } = setup({ [route]: { body: { token: "  fresh  ", session: SESSION } } });
    await run(client);
    expect(storage.get(TOKEN_KEY)).toBe("fresh");
  });

  it.each([
    ["an unauthenticated answer", { body: { authenticated: false } }, "tok", true],
    ["a 401 answer", { status: 401, body: {} }, "tok", true],
    ["an unauthenticated answer without a stored token", { body: { authenticated: false } }, null, false],
  ] as const)("reading the session: %s", async (_name, reply, stored, invalidated) => {
    const { client, storage, events } = setup({ "GET /auth/session/me": reply }, stored ? { [TOKEN_KEY]: stored } : {});
    await expect(client.readSession()).resolves.toMatchObject({ authenticated: false });
    expect(storage.get(TOKEN_KEY)).toBeNull();
    const inv = events.filter((e) => e.type === AUTH_INVALIDATED_EVENT);
    expect(inv.map((e) => e.detail)).toEqual(invalidated ? [{ source: "readSession", reason: "unauthorized" }] : []);
  });

  it.each([
    ["succeeds", { status: 204 }],
    ["fails", { status: 500 }],
    ["cannot reach the service", new TypeError("Failed to fetch")],
  ] as const)("signing out forgets the token when the call %s", async (_name, reply) => {
    const { client, storage, events } = setup({ "POST /auth/logout": reply }, { [TOKEN_KEY]: "tok" });
    await client.logout().catch(() => {});
    expect(storage.get(TOKEN_KEY)).toBeNull();
    expect(events.filter((e) => e.type === AUTH_INVALIDATED_EVENT).map((e) => e.detail)).toEqual([{ source: "logout", reason: "cleared" }]);
  });

  it("a transfer without a token fails before any request", async () => {
    const { client, sent } = setup({});
    await expect(client.transfer({ target: "admin", returnTo: "https://admin.example.test/x" })).rejects.toMatchObject({
      status: 401,
      code: "desktop_auth_missing",
      message: "Desktop session is missing.",
    });
    expect(sent).toHaveLength(0);
  });

  it("a transfer answered 401 forgets the token", async () => {
    const { client, storage, events } = setup({ "POST /auth/session/transfer": { status: 401, body: {} } }, { [TOKEN_KEY]: "tok" });
    await expect(client.transfer({ target: "web", returnTo: "/billing" })).rejects.toBeInstanceOf(DesktopAuthApiError);
    expect(storage.get(TOKEN_KEY)).toBeNull();
    expect(events.filter((e) => e.type === AUTH_INVALIDATED_EVENT).map((e) => e.detail)).toEqual([
      { source: "transfer", reason: "unauthorized" },
    ]);
  });

  it("a failed transfer other than 401 keeps the token", async () => {
    const { client, storage } = setup({ "POST /auth/session/transfer": { status: 500 } }, { [TOKEN_KEY]: "tok" });
    await expect(client.transfer({ target: "web" })).rejects.toBeInstanceOf(DesktopAuthApiError);
    expect(storage.get(TOKEN_KEY)).toBe("tok");
  });
});

describe("installation id", () => {
  it("uses the platform's UUID once and reads it back", () => {
    const storage = memoryKeyValue();
    const uuid = vi.fn(() => "6f1c1e4e-0000-4000-8000-000000000000");
    expect(instanceId(storage, uuid)).toBe("6f1c1e4e-0000-4000-8000-000000000000");
    expect(instanceId(storage, uuid)).toBe("6f1c1e4e-0000-4000-8000-000000000000");
    expect(uuid).toHaveBeenCalledTimes(1);
    expect(storage.get(INSTANCE_ID_KEY)).toBe("6f1c1e4e-0000-4000-8000-000000000000");
  });

  it("without a UUID source: desktop-, base-36 milliseconds, eight base-36 characters", () => {
    const storage = memoryKeyValue();
    const id = instanceId(storage, null, () => 1_700_000_000_000);
    expect(id).toMatch(new RegExp(`^desktop-${(1_700_000_000_000).toString(36)}-[0-9a-z]{8}$`));
    expect(instanceId(storage, null, () => 5)).toBe(id);
  });
});
