import { QueryClientProvider } from "@tanstack/react-query";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { interfaceStore } from "../core/store/appStore";
import { createPlatform, PlatformProvider } from "../core/platform";
import { createDataCache } from "../core/queries";
import { readSessionSnapshot, writeSessionSnapshot } from "../core/sessionSnapshot";
import { localKeyValue } from "../core/storage";
import { toastStore } from "../core/toasts";
import { AccountGate } from "./AccountGate";
import { TOKEN_KEY } from "./accountClient";
import { DEFAULT_SERVICE_ORIGIN } from "./config";

const urlOf = (input: RequestInfo | URL) => (typeof input === "string" ? input : input instanceof URL ? input.href : input.url);

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;

function serve(routes: Record<string, () => Response>) {
  const fetch = vi.fn(async (input: RequestInfo | URL) => {
    const url = new URL(urlOf(input));
    const route = routes[url.pathname];
    return route ? route() : new Response("{}", { status: 404 });
  });
  vi.stubGlobal("fetch", fetch);
  return fetch;
}

const json =
  (body: unknown, status = 200) =>
  () =>
    new Response(JSON.stringify(body), { status });
const PROVIDERS = json({ items: [{ id: "test", available: true }] });

async function mount() {
  const el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  const queryClient = createDataCache();
  const win = { ...window, open: vi.fn(), location: window.location } as unknown as Window;
  const platform = createPlatform(win);
  await act(async () => {
    root!.render(
      <QueryClientProvider client={queryClient}>
        <PlatformProvider value={platform}>
          <AccountGate>
            <p>application</p>
          </AccountGate>
        </PlatformProvider>
      </QueryClientProvider>,
    );
  });
  // the first refresh and, when shown, the lazily loaded sign-in screen
  for (let i = 0; i < 100 && (el.querySelector('[role="status"]') || !el.textContent); i++) {
    await act(async () => new Promise((r) => setTimeout(r, 5)));
  }
  return { el, queryClient, open: (win as unknown as { open: ReturnType<typeof vi.fn> }).open };
}

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  localStorage.clear();
  vi.unstubAllGlobals();
  toastStore.setState({ toasts: [] });
});

const texts = (el: HTMLElement) => Array.from(el.querySelectorAll("button")).map((b) => b.textContent);

describe("account gate screens", () => {
  it("shows the application to a signed-in account", async () => {
    localStorage.setItem(TOKEN_KEY, "tok");
    const fetch = serve({
      "/auth/session/me": json({ authenticated: true, token: "tok", user: { displayName: "王五", phone: "138" } }),
      "/auth/providers": PROVIDERS,
    });
    const { el } = await mount();
    expect(el.textContent).toBe("application");
    const urls = fetch.mock.calls.map(([u]) => urlOf(u));
    expect(urls).toContain(`${DEFAULT_SERVICE_ORIGIN}/auth/session/me`);
  });

  it("a user without a phone number gets the binding screen, not the application", async () => {
    localStorage.setItem(TOKEN_KEY, "tok");
    serve({
      "/auth/session/me": json({ authenticated: true, token: "tok", user: { displayName: "王五", phone: "" } }),
      "/auth/providers": PROVIDERS,
    });
    const { el, open } = await mount();
    expect(el.textContent).not.toContain("application");
    expect(el.querySelector("h1")?.textContent).toBe("绑定手机号");
    expect(el.textContent).toContain("请先完成手机号绑定，验证后将自动登录");
    expect(texts(el)).toEqual(["前往绑定手机号", "取消，重新登录"]);
    const go = Array.from(el.querySelectorAll("button")).find((b) => b.textContent === "前往绑定手机号")!;
    act(() => go.click());
    expect(open.mock.calls[0][0]).toMatch(new RegExp(`^${DEFAULT_SERVICE_ORIGIN}/signin/complete-profile\\?client=desktop&instanceId=.+`));
  });

  it("a signed-out account gets the sign-in screen; Login opens the browser", async () => {
    serve({
      "/auth/session/me": json({ authenticated: false }),
      "/auth/providers": PROVIDERS,
      "/auth/desktop/attempt": json({ attemptId: "a", pollSecret: "p", loginUrl: "https://login.example.test/a" }),
    });
    const { el, open } = await mount();
    expect(texts(el)).toEqual(["Login", "服务条款"]);
    expect(el.textContent).toContain("登录即表示同意");
    const login = Array.from(el.querySelectorAll("button")).find((b) => b.textContent === "Login")!;
    await act(async () => login.click());
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(open).toHaveBeenCalledWith("https://login.example.test/a", "_blank", "noopener,noreferrer");
    expect(texts(el)).toEqual(["Login...", "取消", "服务条款"]);
    // The login address stays on the screen as a link while the sign-in waits (a blocked pop-up is no dead end).
    const link = Array.from(el.querySelectorAll("a")).find((a) => a.textContent === "点此打开登录页");
    expect(link?.getAttribute("href")).toBe("https://login.example.test/a");
    const cancel = Array.from(el.querySelectorAll("button")).find((b) => b.textContent === "取消")!;
    await act(async () => cancel.click());
    expect(el.querySelector("a")).toBeNull();
  });

  it("an unreachable service keeps the sign-in screen and says so in a toast", async () => {
    const down = vi.fn(async () => Promise.reject(new TypeError("Failed to fetch")));
    vi.stubGlobal("fetch", down);
    const { el } = await mount();
    expect(texts(el)).toEqual(["重试", "服务条款"]);
    expect(toastStore.getState().toasts.map((t) => [t.kind, t.title])).toEqual([["error", "登录服务暂时不可用，请稍后重试或联系管理员。"]]);
    const calls = down.mock.calls.length;
    const retry = Array.from(el.querySelectorAll("button")).find((b) => b.textContent === "重试")!;
    await act(async () => retry.click());
    expect(down.mock.calls.length).toBeGreaterThan(calls);
  });

  it("an account whose session runs out sees the banner, an empty cache and a reset interface", async () => {
    localStorage.setItem(TOKEN_KEY, "tok");
    let authenticated = true;
    serve({
      "/auth/session/me": () =>
        new Response(
          JSON.stringify(
            authenticated ? { authenticated: true, token: "tok", user: { displayName: "王五", phone: "138" } } : { authenticated: false },
          ),
        ),
      "/auth/providers": PROVIDERS,
    });
    const { el, queryClient } = await mount();
    queryClient.setQueryData(["desktop", "workspaces"], { workspaces: [] });
    interfaceStore().getState().setSelectedWorkspaceId("ws-1");
    writeSessionSnapshot(localKeyValue, "ws-1", [{ id: "ses_1", title: "Private plans", time: { created: 1, updated: 1 } }]);
    authenticated = false;
    // a 401 from any service while signed in makes the gate look again
    await act(async () => void window.dispatchEvent(new CustomEvent("quillion:api-401")));
    for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(el.textContent).toContain("登录已过期，请重新登录后继续操作。");
    expect(queryClient.getQueryData(["desktop", "workspaces"])).toBeUndefined();
    // The next account must not see this one's session titles in the sidebar.
    expect(readSessionSnapshot(localKeyValue, "ws-1")).toBeNull();
    expect(interfaceStore().getState().selectedWorkspaceId).toBeNull();
    const ok = Array.from(el.querySelectorAll("button")).find((b) => b.textContent === "知道了")!;
    act(() => ok.click());
    expect(el.textContent).not.toContain("登录已过期");
  });
});
