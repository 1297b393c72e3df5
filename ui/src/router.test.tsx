import { createMemoryHistory } from "@tanstack/react-router";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { NativeRequest } from "./bridge/types";
import { App } from "./App";
import { createAppRouter } from "./router";
import { createPlatform } from "./core/platform";
import { createDataCache } from "./core/queries";
import { stubTranscriptLayout } from "./session/render/testing/layoutStub";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;

async function render(path: string) {
  const queryClient = createDataCache();
  const router = createAppRouter(queryClient);
  router.update({ ...router.options, history: createMemoryHistory({ initialEntries: [path] }) });
  const el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => {
    root!.render(<App queryClient={queryClient} router={router} platform={createPlatform(window)} accountGate={false} />);
  });
  await act(async () => {
    await router.load();
  });
  return { router, el };
}

afterEach(() => {
  delete window.__LANTERNA_BRIDGE__;
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

describe("routes", () => {
  it.each([
    ["/settings", "/settings/general", "主题"],
    ["/settings/mcp", "/settings/extensions", "需要 Workspace"],
    ["/settings/unknown", "/settings/general", "主题"],
    ["/settings/Appearance", "/settings/general", "主题"],
    ["/settings/identities", "/settings/messaging", "需要 Workspace"],
  ])("%s shows %s", async (path, expected, text) => {
    const { router, el } = await render(path);
    expect(router.state.location.pathname).toBe(expected);
    expect(el.textContent).toContain(text);
  });

  it.each([
    ["/", "描述你的目标，我帮你完成"],
    ["/session", "描述你的目标，我帮你完成"],
    ["/session/demo", "演示会话"],
    ["/session/ses_123", "当前工作区尚未连接。"],
  ])("%s renders", async (path, text) => {
    const { el } = await render(path);
    expect(el.textContent).toContain(text);
  });

  it("an unknown path shows the not-found view", async () => {
    const { el } = await render("/nowhere/at/all");
    expect(el.textContent).toContain("未找到");
    expect(el.textContent).toContain("该视图不存在。");
  });

  it("marks the page ready after the first screen", async () => {
    await render("/");
    expect(document.documentElement.dataset.lanternaReady).toBe("1");
  });
});

describe("desktop session screen", () => {
  beforeEach(() => stubTranscriptLayout());
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  it("loads the session's messages from the engine through the native HTTP service", async () => {
    const requests: NativeRequest[] = [];
    const workspace = { id: "ws_1", name: "proj", path: "/home/me/proj", preset: "starter", workspaceType: "local" };
    window.__LANTERNA_BRIDGE__ = {
      invoke: vi.fn(async (command: string) => {
        if (command === "workspace_bootstrap") return { workspaces: [workspace], selectedId: "ws_1" };
        if (command === "engine_info")
          return { running: true, baseUrl: "http://127.0.0.1:4096", opencodeUsername: "u", opencodePassword: "p" };
        if (command === "quillion_server_info") return { running: false, remoteAccessEnabled: false };
        if (command === "workspace_set_selected") return { workspaces: [workspace], selectedId: "ws_1" };
        throw `unexpected ${command}`;
      }),
      shell: vi.fn(async () => null),
      listen: vi.fn(() => () => {}),
      fetch: vi.fn(async (req: NativeRequest) => {
        requests.push(req);
        const url = new URL(req.url);
        if (url.pathname === "/global/health") return new Response(JSON.stringify({ healthy: true }), { status: 200 });
        const body =
          url.pathname === "/session"
            ? [{ id: "ses_1", title: "Tidy the notes", time: { created: 1, updated: 2 } }]
            : [{ info: { id: "msg_1", role: "user" }, parts: [{ id: "prt_1", type: "text", text: "hello there" }] }];
        return new Response(JSON.stringify(body), { status: 200, headers: { "content-type": "application/json" } });
      }),
    };
    const { el } = await render("/session/ses_1");
    await vi.waitFor(() => expect(el.textContent).toContain("hello there"));
    expect(el.textContent).toContain("Tidy the notes");
    const messages = requests.find((r) => r.url.includes("/session/ses_1/message"))!;
    const url = new URL(messages.url);
    expect(url.searchParams.get("directory")).toBe("/home/me/proj");
    expect(url.searchParams.get("limit")).toBe("120");
    expect(new Headers(messages.headers).get("authorization")).toBe(`Basic ${btoa("u:p")}`);
    const list = new URL(requests.find((r) => new URL(r.url).pathname === "/session")!.url);
    expect(list.searchParams.get("roots")).toBe("false");
    expect(list.searchParams.get("limit")).toBe("200");
  });
});

describe("layout keys", () => {
  const press = (init: KeyboardEventInit) => {
    const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
    act(() => {
      window.dispatchEvent(e);
    });
    return e;
  };

  it("Control+B collapses the sidebar and remembers it in the cookie", async () => {
    const { el } = await render("/");
    const aside = () => el.querySelector("aside")!;
    const before = aside().dataset.state;
    press({ key: "b", ctrlKey: true });
    expect(aside().dataset.state).not.toBe(before);
    expect(document.cookie).toContain(`sidebar_state=${aside().dataset.state === "expanded"}`);
    press({ key: "b", metaKey: true });
    expect(aside().dataset.state).toBe(before);
  });

  it("Control+K opens the palette, Escape closes it", async () => {
    const { el } = await render("/");
    press({ key: "k", ctrlKey: true });
    expect(el.querySelector('[role="dialog"]')?.getAttribute("aria-label")).toBe("快捷操作");
    expect(el.textContent).toContain("压缩会话");
    press({ key: "Escape" });
    expect(el.querySelector('[role="dialog"]')).toBeNull();
  });

  it("Control+= zooms in and is consumed", async () => {
    const { interfaceStore } = await import("./core/store/appStore");
    await render("/");
    const before = interfaceStore().getState().fontZoom;
    const e = press({ key: "=", code: "Equal", ctrlKey: true });
    expect(e.defaultPrevented).toBe(true);
    expect(interfaceStore().getState().fontZoom).toBeCloseTo(Math.min(1.6, before + 0.1));
  });
});
