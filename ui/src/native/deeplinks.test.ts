import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LanternaBridge } from "../bridge/types";
import {
  consumeDeepLinks,
  DEEP_LINK_EVENT,
  NATIVE_DEEP_LINK_EVENT,
  queueDeepLinks,
  resetDeepLinkIntakeForTests,
  startDeepLinkIntake,
  takeQueuedDeepLinks,
} from "./deeplinks";

function fakeBridge(current: unknown) {
  const listeners = new Map<string, (p: unknown) => void>();
  const bridge: LanternaBridge = {
    invoke: vi.fn(),
    fetch: vi.fn(),
    shell: vi.fn(async (service: string) => (service === "deeplink.get_current" ? current : null)),
    listen: (event, cb) => {
      listeners.set(event, cb);
      return () => listeners.delete(event);
    },
  };
  return { bridge, emit: (event: string, payload: unknown) => listeners.get(event)?.(payload) };
}

beforeEach(() => {
  delete window.__QUILLION__;
  delete window.__LANTERNA_BRIDGE__;
  resetDeepLinkIntakeForTests();
});
afterEach(() => {
  delete window.__LANTERNA_BRIDGE__;
});

describe("queueing", () => {
  it("trims, drops empty entries, appends and raises the window event", () => {
    const seen: unknown[] = [];
    const on = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener(DEEP_LINK_EVENT, on);
    queueDeepLinks(["  lanterna://a ", "", "   "]);
    queueDeepLinks(["lanterna://b"]);
    window.removeEventListener(DEEP_LINK_EVENT, on);
    expect(window.__QUILLION__?.deepLinks).toEqual(["lanterna://a", "lanterna://b"]);
    expect(seen).toEqual([{ urls: ["lanterna://a"] }, { urls: ["lanterna://b"] }]);
  });

  it.each([
    ["a string", "lanterna://x"],
    ["an object", { urls: ["x"] }],
    ["null", null],
  ])("a payload that is %s is ignored", (_n, payload) => {
    expect(queueDeepLinks(payload)).toEqual([]);
    expect(takeQueuedDeepLinks()).toEqual([]);
  });
});

describe("intake", () => {
  it("web preview queues the page's own address once", () => {
    startDeepLinkIntake();
    startDeepLinkIntake();
    expect(takeQueuedDeepLinks()).toEqual([window.location.href]);
  });

  it("desktop queues the start URLs and both native channels; non-arrays are ignored", async () => {
    const { bridge, emit } = fakeBridge(["lanterna://start"]);
    window.__LANTERNA_BRIDGE__ = bridge;
    startDeepLinkIntake();
    await vi.waitFor(() => expect(window.__QUILLION__?.deepLinks).toEqual(["lanterna://start"]));
    emit(NATIVE_DEEP_LINK_EVENT, ["lanterna://native"]);
    emit(NATIVE_DEEP_LINK_EVENT, "lanterna://not-an-array");
    emit("deeplink.opened", ["lanterna://opened"]);
    expect(takeQueuedDeepLinks()).toEqual(["lanterna://start", "lanterna://native", "lanterna://opened"]);
  });

  it("a failing start-URL read does not fail the start-up", async () => {
    const { bridge } = fakeBridge(null);
    bridge.shell = vi.fn().mockRejectedValue("no deep links");
    window.__LANTERNA_BRIDGE__ = bridge;
    expect(() => startDeepLinkIntake()).not.toThrow();
    await Promise.resolve();
    expect(takeQueuedDeepLinks()).toEqual([]);
  });
});

describe("consumers", () => {
  it("takes the queue at start, puts unrecognised links back at the front in order", () => {
    queueDeepLinks(["lanterna://other-1", "lanterna://auth-callback?x", "lanterna://other-2"]);
    queueDeepLinks(["lanterna://later"]);
    const handled: string[] = [];
    window.__QUILLION__!.deepLinks.push("lanterna://tail");
    const stop = consumeDeepLinks({
      handle: (url) => {
        if (!url.includes("auth-callback")) return false;
        handled.push(url);
        return true;
      },
    });
    expect(handled).toEqual(["lanterna://auth-callback?x"]);
    expect(window.__QUILLION__!.deepLinks).toEqual(["lanterna://other-1", "lanterna://other-2", "lanterna://later", "lanterna://tail"]);
    stop();
  });

  it("a link one consumer does not recognise reaches a consumer that starts later", () => {
    const stopA = consumeDeepLinks({ handle: (u) => u.includes("connect-remote") });
    const importLinks: string[] = [];
    queueDeepLinks(["lanterna://import-bundle?1"]);
    // A's listener ran first and put the link back; B starting now takes it.
    const stopB = consumeDeepLinks({
      handle: (u) => (u.includes("import-bundle") ? (importLinks.push(u), true) : false),
    });
    expect(importLinks).toEqual(["lanterna://import-bundle?1"]);
    expect(takeQueuedDeepLinks()).toEqual([]);
    stopA();
    stopB();
  });

  it("a link opened twice within 1.5 s is handled once, and again after the window", () => {
    let now = 10_000;
    const handle = vi.fn(() => true);
    const stop = consumeDeepLinks({ handle, now: () => now });
    queueDeepLinks(["lanterna://auth-callback?g=1"]);
    now += 1_499;
    queueDeepLinks(["lanterna://auth-callback?g=1"]);
    expect(handle).toHaveBeenCalledTimes(1);
    now += 1;
    queueDeepLinks(["lanterna://auth-callback?g=1"]);
    expect(handle).toHaveBeenCalledTimes(2);
    expect(takeQueuedDeepLinks()).toEqual([]);
    stop();
  });

  it("the same link delivered through two channels in one batch is handled once", () => {
    const handle = vi.fn(() => true);
    const stop = consumeDeepLinks({ handle });
    queueDeepLinks(["lanterna://connect-remote?a", "lanterna://connect-remote?a"]);
    expect(handle).toHaveBeenCalledTimes(1);
    stop();
  });
});

describe("web preview page address", () => {
  afterEach(() => history.replaceState(null, "", "/"));

  it("a consumer that handles the page's own address removes its query members from it", () => {
    history.replaceState(null, "", "/session?quillionHostUrl=https%3A%2F%2Fh&quillionToken=t&keep=1#frag");
    startDeepLinkIntake();
    const stop = consumeDeepLinks({
      handle: (url) => new URL(url).searchParams.has("quillionHostUrl"),
      ownQueryMembers: ["quillionHostUrl", "quillionToken"],
    });
    expect(location.pathname + location.search + location.hash).toBe("/session?keep=1#frag");
    stop();
  });

  it("a consumer that does not recognise it leaves the address alone", () => {
    history.replaceState(null, "", "/?grant=g");
    startDeepLinkIntake();
    const stop = consumeDeepLinks({ handle: () => false, ownQueryMembers: ["grant"] });
    expect(location.search).toBe("?grant=g");
    stop();
  });
});
