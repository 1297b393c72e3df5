import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { queueDeepLinks } from "../native/deeplinks";
import { API_401_EVENT, raiseAuthInvalidated } from "../native/events";
import { DesktopAuthNetworkError, NETWORK_FAILURE_TEXT, type AccountSession, type DesktopAttempt } from "./accountClient";
import { accountIdentity, AccountGateController, gateScreen, parseAuthCallback, providerLabel, TEXT, type GateClient } from "./gate";

const ORIGIN = "https://account.example.test";
const SIGNED: AccountSession = { authenticated: true, token: "tok", user: { displayName: "王五", phone: "138" }, provider: "test" };
const SIGNED_OUT: AccountSession = { authenticated: false };
const PROVIDERS = [{ id: "dingtalk", available: true }];

function fakeClient() {
  return {
    origin: ORIGIN as string | null,
    readSession: vi.fn(async (): Promise<AccountSession> => SIGNED_OUT),
    providers: vi.fn(async () => PROVIDERS),
    startAttempt: vi.fn(async () => ({ attemptId: "a1", pollSecret: "p1", loginUrl: `${ORIGIN}/login?attempt=a1` })),
    attemptStatus: vi.fn(async () => "pending"),
    finishAttempt: vi.fn(async () => ({ token: "tok", session: SIGNED })),
    exchangeGrant: vi.fn(async () => ({ token: "tok", session: SIGNED })),
    logout: vi.fn(async () => {}),
    phoneBindingUrl: () => `${ORIGIN}/signin/complete-profile?client=desktop&instanceId=inst`,
    instanceId: () => "inst",
  };
}
type FakeClient = ReturnType<typeof fakeClient>;

const running: AccountGateController[] = [];

function setup(over: Partial<GateClient> = {}) {
  const client = { ...fakeClient(), ...over } as FakeClient;
  const deps = {
    client,
    openLink: vi.fn(),
    onExit: vi.fn(),
    notifyError: vi.fn(),
    notifyWarning: vi.fn(),
    win: window,
  };
  const gate = new AccountGateController(deps);
  running.push(gate);
  return { gate, ...deps, screen: () => gateScreen(gate.state) };
}

async function signedIn(over: Partial<GateClient> = {}) {
  const t = setup({ readSession: vi.fn(async () => SIGNED), ...over });
  await t.gate.start();
  expect(t.screen()).toBe("app");
  t.client.readSession.mockClear();
  return t;
}

beforeEach(() => {
  vi.useFakeTimers();
  delete window.__QUILLION__;
});

afterEach(() => {
  running.splice(0).forEach((g) => g.stop());
  vi.useRealTimers();
  delete window.__QUILLION__;
});

describe("refresh outcomes", () => {
  it.each([
    ["a complete signed-in account", async () => SIGNED, async () => PROVIDERS, "app", true, null],
    ["no phone number", async () => ({ ...SIGNED, user: { displayName: "王五", phone: "" } }), async () => PROVIDERS, "phone", true, null],
    [
      "a blank display name",
      async () => ({ ...SIGNED, user: { displayName: "  ", phone: "138" } }),
      async () => PROVIDERS,
      "phone",
      true,
      null,
    ],
    ["authenticated without a token", async () => ({ ...SIGNED, token: " " }), async () => PROVIDERS, "signin", true, null],
    ["signed out", async () => SIGNED_OUT, async () => PROVIDERS, "signin", true, null],
    ["no provider available", async () => SIGNED_OUT, async () => [{ id: "x", available: false }, { id: "y" }], "signin", false, null],
    [
      "an unreachable service",
      async () => Promise.reject(new DesktopAuthNetworkError("Failed to fetch")),
      async () => PROVIDERS,
      "signin",
      false,
      NETWORK_FAILURE_TEXT,
    ],
    ["a failure without a message", async () => Promise.reject({}), async () => PROVIDERS, "signin", false, TEXT.loadFailed],
    ["failing providers", async () => SIGNED, async () => Promise.reject(new Error("boom")), "signin", false, "boom"],
  ] as const)("%s", async (_name, readSession, providers, screen, available, error) => {
    const { gate, notifyError, onExit, ...t } = setup({ readSession: vi.fn(readSession), providers: vi.fn(providers) });
    const first = gate.start();
    expect(t.screen()).toBe("booting");
    await first;
    expect(t.screen()).toBe(screen);
    expect(gate.state.available).toBe(available);
    expect(gate.state.error).toBe(error);
    if (error) expect(notifyError).toHaveBeenCalledWith(error);
    else expect(notifyError).not.toHaveBeenCalled();
    expect(onExit).not.toHaveBeenCalled();
  });

  it("without an account origin the gate is signed out without asking anyone", async () => {
    const { gate, client, screen } = setup({ origin: null });
    await gate.start();
    expect(screen()).toBe("signin");
    expect(gate.state.available).toBe(false);
    expect(client.readSession).not.toHaveBeenCalled();
  });

  it("runs one refresh at a time and reads providers again only after 300 s", async () => {
    const { gate, client } = setup();
    await Promise.all([gate.start(), gate.refresh(), gate.refresh()]);
    expect(client.readSession).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(299_999);
    await gate.refresh();
    expect(client.providers).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    await gate.refresh();
    expect(client.readSession).toHaveBeenCalledTimes(3);
    expect(client.providers).toHaveBeenCalledTimes(2);
  });
});

describe("leaving the signed-in state", () => {
  it("an expired session shows the banner and resets the interface", async () => {
    const { gate, client, onExit, screen } = await signedIn();
    client.readSession.mockResolvedValue(SIGNED_OUT);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(screen()).toBe("signin");
    expect(gate.state.expiredBanner).toBe(true);
    expect(onExit).toHaveBeenCalledTimes(1);
    gate.dismissBanner();
    expect(gate.state.expiredBanner).toBe(false);
  });

  it("a network failure while signed in also counts as expired, but keeps the token", async () => {
    const { gate, client, onExit, notifyError } = await signedIn();
    client.readSession.mockRejectedValue(new DesktopAuthNetworkError("down"));
    await gate.refresh();
    expect(gate.state.expiredBanner).toBe(true);
    expect(onExit).toHaveBeenCalledTimes(1);
    expect(notifyError).toHaveBeenCalledWith(NETWORK_FAILURE_TEXT);
  });

  it.each([
    ["succeeds", async () => raiseAuthInvalidated("logout", "cleared"), null],
    [
      "fails",
      async () => {
        raiseAuthInvalidated("logout", "cleared");
        throw new Error("offline");
      },
      "offline",
    ],
  ])("signing out shows no banner when the call %s", async (_name, logout, error) => {
    const { gate, client, onExit, notifyError, screen } = await signedIn({ logout: vi.fn(logout) });
    client.readSession.mockResolvedValue(SIGNED_OUT);
    await gate.signOut();
    expect(screen()).toBe("signin");
    expect(gate.state.expiredBanner).toBe(false);
    expect(gate.state.signingOut).toBe(false);
    expect(onExit).toHaveBeenCalled();
    if (error) expect(notifyError).toHaveBeenCalledWith(error);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(client.readSession).toHaveBeenCalledTimes(1); // no upkeep once signed out
  });

  it("a sign-out elsewhere in the interface resets it and refreshes, without the banner", async () => {
    const { gate, client, onExit, screen } = await signedIn();
    client.readSession.mockResolvedValue(SIGNED_OUT);
    raiseAuthInvalidated("logout", "cleared");
    expect(onExit).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(screen()).toBe("signin");
    expect(gate.state.expiredBanner).toBe(false);
  });

  it("an invalidation for another reason leaves the decision to the refresh", async () => {
    const { gate, onExit } = await signedIn();
    raiseAuthInvalidated("readSession", "unauthorized");
    expect(onExit).not.toHaveBeenCalled();
    expect(gate.state.expiredBanner).toBe(false);
  });
});

describe("upkeep of a signed-in session", () => {
  it("refreshes once for a burst of 401 answers, again after 5 s", async () => {
    const { client } = await signedIn();
    for (let i = 0; i < 3; i++) window.dispatchEvent(new CustomEvent(API_401_EVENT));
    expect(client.readSession).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(4_999);
    window.dispatchEvent(new CustomEvent(API_401_EVENT));
    expect(client.readSession).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    window.dispatchEvent(new CustomEvent(API_401_EVENT));
    expect(client.readSession).toHaveBeenCalledTimes(2);
  });

  it("ignores 401 answers while signed out", async () => {
    const { gate, client } = setup();
    await gate.start();
    window.dispatchEvent(new CustomEvent(API_401_EVENT));
    expect(client.readSession).toHaveBeenCalledTimes(1);
  });

  it("refreshes every 15 s, and on focus only when the last one is 3 s old", async () => {
    const { client } = await signedIn();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(client.readSession).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(2_999);
    window.dispatchEvent(new Event("focus"));
    expect(client.readSession).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    window.dispatchEvent(new Event("focus"));
    expect(client.readSession).toHaveBeenCalledTimes(2);
    document.dispatchEvent(new Event("visibilitychange"));
    expect(client.readSession).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(3_000);
    document.dispatchEvent(new Event("visibilitychange"));
    expect(client.readSession).toHaveBeenCalledTimes(3);
  });

  it("a gate that was taken down leaves no timer behind", async () => {
    const { gate } = await signedIn();
    gate.stop();
    expect(vi.getTimerCount()).toBe(0);
    const t = setup();
    await t.gate.start();
    await t.gate.signIn();
    expect(vi.getTimerCount()).toBeGreaterThan(0);
    t.gate.stop();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("signing in through the browser", () => {
  async function signedOut(over: Partial<GateClient> = {}) {
    const t = setup(over);
    await t.gate.start();
    return t;
  }

  it("opens the login page, polls every 1.5 s and finishes a bound attempt", async () => {
    const { gate, client, openLink, screen } = await signedOut();
    await gate.signIn();
    expect(client.startAttempt).toHaveBeenCalledWith("inst");
    expect(openLink).toHaveBeenCalledWith(`${ORIGIN}/login?attempt=a1`);
    expect(gate.state).toMatchObject({ starting: true, loginUrl: `${ORIGIN}/login?attempt=a1` });
    await vi.advanceTimersByTimeAsync(1_500);
    expect(client.attemptStatus).toHaveBeenCalledWith("a1", "p1");
    client.attemptStatus.mockRejectedValueOnce(new Error("flaky"));
    await vi.advanceTimersByTimeAsync(1_500);
    expect(gate.isPolling()).toBe(true);
    client.attemptStatus.mockResolvedValue("bound");
    await vi.advanceTimersByTimeAsync(1_500);
    expect(client.finishAttempt).toHaveBeenCalledExactlyOnceWith("a1", "p1");
    expect(screen()).toBe("app");
    expect(gate.state).toMatchObject({ starting: false, loginUrl: null });
    expect(gate.isPolling()).toBe(false);
    expect(client.providers).toHaveBeenCalledTimes(2);
  });

  it("stops polling by itself after 300 s", async () => {
    const { gate, client } = await signedOut();
    await gate.signIn();
    await vi.advanceTimersByTimeAsync(300_000);
    const polls = client.attemptStatus.mock.calls.length;
    expect(polls).toBe(200);
    expect(gate.isPolling()).toBe(false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(client.attemptStatus).toHaveBeenCalledTimes(polls);
  });

  it("the screen's give-up warns and cancels", async () => {
    const { gate, notifyWarning } = await signedOut();
    await gate.signIn();
    gate.giveUp();
    expect(notifyWarning).toHaveBeenCalledWith("登录超时，请重试");
    expect(gate.state.starting).toBe(false);
    expect(gate.isPolling()).toBe(false);
  });

  it("does nothing while starting, and refuses without an available provider", async () => {
    const { gate, client, notifyError } = await signedOut();
    await gate.signIn();
    await gate.signIn();
    expect(client.startAttempt).toHaveBeenCalledTimes(1);
    const other = await signedOut({ providers: vi.fn(async () => [{ id: "x", available: false }]) });
    await other.gate.signIn();
    expect(other.client.startAttempt).not.toHaveBeenCalled();
    expect(other.notifyError).toHaveBeenCalledWith(TEXT.noProvider);
    expect(notifyError).not.toHaveBeenCalled();
  });

  it("cancel stops polling and clears the error; a late attempt answer is dropped", async () => {
    let answer: (v: DesktopAttempt) => void = () => {};
    const { gate, client, openLink } = await signedOut({
      startAttempt: vi.fn(() => new Promise<DesktopAttempt>((r) => (answer = r))),
    });
    const pending = gate.signIn();
    gate.cancel();
    answer({ attemptId: "a", pollSecret: "p", loginUrl: "https://x" });
    await pending;
    expect(openLink).not.toHaveBeenCalled();
    expect(gate.isPolling()).toBe(false);
    expect(gate.state).toMatchObject({ starting: false, error: null });
    expect(client.attemptStatus).not.toHaveBeenCalled();
  });

  it.each([
    ["no secret", { attemptId: "a1", pollSecret: " " }, TEXT.invalidAttempt, 0],
    ["a failing exchange without a message", { attemptId: "a1", pollSecret: "p1" }, TEXT.finishFailed, 1],
  ])("finishing with %s", async (_name, attempt, message, calls) => {
    const { gate, client, notifyError, screen } = await signedOut({ finishAttempt: vi.fn(async () => Promise.reject({})) });
    await gate.finishAttempt(attempt);
    expect(notifyError).toHaveBeenCalledWith(message);
    expect(client.finishAttempt).toHaveBeenCalledTimes(calls);
    expect(screen()).toBe("signin");
  });

  it("the same attempt is finished once when asked twice at once", async () => {
    const { gate, client } = await signedOut();
    await Promise.all([
      gate.finishAttempt({ attemptId: "a1", pollSecret: "p1" }),
      gate.finishAttempt({ attemptId: "a1", pollSecret: "p1" }),
    ]);
    expect(client.finishAttempt).toHaveBeenCalledTimes(1);
    await gate.finishAttempt({ attemptId: "a1", pollSecret: "p1" }); // already signed in: nothing to do
    expect(client.finishAttempt).toHaveBeenCalledTimes(1);
  });
});

describe("sign-in callback links", () => {
  it.each([
    ["lanterna://auth-callback?status=success&grant=g1&provider=test", { status: "success", grant: "g1", provider: "test", message: "" }],
    ["lanterna:auth-callback?grant=g2", { status: "", grant: "g2", provider: "", message: "" }],
    ["http://127.0.0.1:5173/auth-callback?status=error&message=%E6%8B%92", { status: "error", grant: "", provider: "", message: "拒" }],
    ["lanterna://connect?grant=g1", null],
    ["http://127.0.0.1:5173/x/auth-callback", null],
    ["not a url", null],
  ])("%s", (url, expected) => {
    expect(parseAuthCallback(url)).toEqual(expected);
  });

  it.each([
    ["an error without a message", "lanterna://auth-callback?status=error", "Login failed."],
    ["an error with a message", "lanterna://auth-callback?status=error&message=denied", "denied"],
    ["no grant", "lanterna://auth-callback?provider=test", TEXT.invalidGrant],
  ])("%s stops polling and shows why", async (_name, url, message) => {
    const t = setup();
    await t.gate.start();
    await t.gate.signIn();
    queueDeepLinks([url]);
    expect(t.gate.isPolling()).toBe(false);
    expect(t.gate.state.starting).toBe(false);
    expect(t.notifyError).toHaveBeenCalledWith(message);
    expect(t.client.exchangeGrant).not.toHaveBeenCalled();
  });

  it("a success without a grant only ends the starting state", async () => {
    const t = setup();
    await t.gate.start();
    await t.gate.signIn();
    queueDeepLinks(["lanterna://auth-callback?status=success"]);
    expect(t.gate.state.starting).toBe(false);
    expect(t.notifyError).not.toHaveBeenCalled();
  });

  it("two links with the same grant exchange it once", async () => {
    const t = setup({ exchangeGrant: vi.fn(async () => ({ token: "tok", session: SIGNED })) });
    await t.gate.start();
    queueDeepLinks(["lanterna://auth-callback?status=success&grant=g1"]);
    queueDeepLinks(["lanterna://auth-callback?status=success&grant=g1&provider=test"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.client.exchangeGrant).toHaveBeenCalledExactlyOnceWith("g1");
    expect(t.screen()).toBe("app");
  });

  it("takes the first callback of the queue at start and of each later batch; other links stay queued", async () => {
    queueDeepLinks([
      "lanterna://connect?x=1",
      "lanterna://auth-callback?status=error&message=first",
      "lanterna://auth-callback?status=error&message=second",
    ]);
    const t = setup();
    await t.gate.start();
    expect(t.notifyError.mock.calls).toEqual([["first"]]);
    expect(window.__QUILLION__?.deepLinks).toEqual(["lanterna://connect?x=1", "lanterna://auth-callback?status=error&message=second"]);
    queueDeepLinks(["lanterna://import?b=1", "lanterna://auth-callback?status=error&message=third"]);
    expect(t.notifyError.mock.calls).toEqual([["first"], ["third"]]);
    expect(window.__QUILLION__?.deepLinks).toEqual([
      "lanterna://connect?x=1",
      "lanterna://auth-callback?status=error&message=second",
      "lanterna://import?b=1",
    ]);
  });

  it("a session read that started before the grant exchange cannot undo the sign-in", async () => {
    let answer: (s: AccountSession) => void = () => {};
    queueDeepLinks(["lanterna://auth-callback?status=success&grant=g1"]);
    const t = setup({ readSession: vi.fn(() => new Promise<AccountSession>((r) => (answer = r))) });
    const first = t.gate.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.client.exchangeGrant).toHaveBeenCalledWith("g1");
    answer(SIGNED_OUT);
    await first;
    expect(t.screen()).toBe("app");
    expect(t.gate.state.expiredBanner).toBe(false);
    expect(t.onExit).not.toHaveBeenCalled();
  });

  it("the same link delivered twice within 1.5 s is handled once", async () => {
    const t = setup();
    await t.gate.start();
    const url = "lanterna://auth-callback?status=error&message=x";
    queueDeepLinks([url]);
    await vi.advanceTimersByTimeAsync(1_499);
    queueDeepLinks([url]);
    expect(t.notifyError).toHaveBeenCalledTimes(1);
    expect(window.__QUILLION__?.deepLinks).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    queueDeepLinks([url]);
    expect(t.notifyError).toHaveBeenCalledTimes(2);
  });
});

describe("what the sign-in screen shows", () => {
  it.each([
    ["dingtalk", "钉钉"],
    ["test", "测试账号"],
    ["github", "github"],
    [null, ""],
  ])("provider %s reads %j", (id, label) => {
    expect(providerLabel(id)).toBe(label);
  });

  it.each([
    [
      { authenticated: true, user: { displayName: " zoe " } },
      { name: "zoe", initial: "Z" },
    ],
    [
      { authenticated: true, user: { displayName: "𠀋田" } },
      { name: "𠀋田", initial: "𠀋" },
    ],
    [
      { authenticated: true, user: null },
      { name: "已登录", initial: "已" },
    ],
  ])("identity of %j", (session, identity) => {
    expect(accountIdentity(session as AccountSession)).toEqual(identity);
  });
});
