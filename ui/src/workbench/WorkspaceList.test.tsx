import { createMemoryHistory } from "@tanstack/react-router";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { NativeRequest } from "../bridge/types";
import { App } from "../App";
import type { WorkspaceInfo, WorkspaceList } from "../native/types";
import { createAppRouter } from "../router";
import { createPlatform } from "../core/platform";
import { KEYS } from "../core/prefs";
import { readSessionSnapshot } from "../core/sessionSnapshot";
import { localKeyValue } from "../core/storage";
import { createDataCache } from "../core/queries";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;

const ws = (id: string): WorkspaceInfo => ({ id, name: id, path: `/w/${id}`, preset: "starter", workspaceType: "local" });

/**
 * Desktop bridge whose engine already serves workspace a, so nothing activates by itself. With `starting`,
 * the engine is not up yet and its start never ends; with `sessionsHeld`, the session list waits for it.
 */
function desktop(sessionCount: number, options: { starting?: boolean; sessionsHeld?: Promise<void> } = {}) {
  const state: WorkspaceList = { workspaces: [ws("alpha"), ws("beta")], selectedId: "alpha", activeId: "alpha", watchedId: "alpha" };
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
    switch (command) {
      case "workspace_bootstrap":
        return structuredClone(state);
      case "engine_info":
        return options.starting
          ? { running: false, baseUrl: null, projectDir: null, opencodeUsername: null, opencodePassword: null }
          : { running: true, baseUrl: "http://127.0.0.1:4096", projectDir: "/w/alpha", opencodeUsername: null, opencodePassword: null };
      case "workspace_set_selected":
      case "workspace_set_runtime_active":
        return structuredClone(state);
      case "engine_start":
        return new Promise(() => {});
      case "quillion_server_info":
        return { running: false, remoteAccessEnabled: false };
      case "app_build_info":
        return { version: "1", quillionDevMode: false };
      case "workspace_quillion_read":
        return { version: 1, workspace: null, authorizedRoots: [] };
      case "workspace_update_display_name":
        state.workspaces = state.workspaces.map((w) => (w.id === args.workspaceId ? { ...w, displayName: args.displayName as string } : w));
        return structuredClone(state);
      case "workspace_forget":
        state.workspaces = state.workspaces.filter((w) => w.id !== args.workspaceId);
        state.selectedId = state.workspaces[0]?.id;
        return structuredClone(state);
      default:
        throw `unexpected ${command}`;
    }
  });
  const sessions = Array.from({ length: sessionCount }, (_, i) => ({
    id: `ses_${i + 1}`,
    title: `Session ${i + 1}`,
    time: { created: 100 - i, updated: 100 - i },
  }));
  window.__LANTERNA_BRIDGE__ = {
    invoke,
    listen: vi.fn(() => () => {}),
    shell: vi.fn(async () => null),
    fetch: vi.fn(async (req: NativeRequest) => {
      const url = new URL(req.url);
      if (url.pathname === "/session") await options.sessionsHeld;
      const dir = url.searchParams.get("directory");
      if (url.pathname === "/global/health") return new Response(JSON.stringify({ healthy: true }), { status: 200 });
      const body = url.pathname === "/session" ? (dir === "/w/alpha" ? sessions : []) : [];
      return new Response(JSON.stringify(body), { status: 200, headers: { "content-type": "application/json" } });
    }),
  };
  return { invoke, state };
}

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
  localStorage.clear();
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

const byText = (text: string, selector = "button, [role=menuitem], a") =>
  [...document.querySelectorAll<HTMLElement>(selector)].find((e) => e.textContent?.trim() === text);

async function press(el: Element, key: string) {
  await act(async () => {
    el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  });
}

async function click(el: Element) {
  await act(async () => {
    (el as HTMLElement).click();
  });
}

async function openMenu(label: string) {
  const trigger = document.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`)!;
  trigger.focus();
  await press(trigger, "Enter");
  await vi.waitFor(() => expect(document.querySelector("[role=menu]")).not.toBeNull());
  return trigger;
}

describe("sidebar workspace list", () => {
  it("shows one group per workspace and the first five sessions of the selected one", async () => {
    desktop(8);
    const { el } = await render("/session");
    await vi.waitFor(() => expect(el.textContent).toContain("Session 5"));
    expect(el.textContent).toContain("alpha");
    expect(el.textContent).toContain("beta");
    expect(el.textContent).not.toContain("Session 6");
    await click(byText("展示更多")!);
    expect(el.textContent).toContain("Session 8");
    await click(byText("收起")!);
    expect(el.textContent).not.toContain("Session 6");
  });

  it("the open session beyond the first five stays listed", async () => {
    desktop(8);
    const { el } = await render("/session/ses_7");
    await vi.waitFor(() => expect(el.textContent).toContain("Session 7"));
    expect(el.textContent).not.toContain("Session 6");
  });

  it("a local workspace's menu has its connection state and the workspace actions", async () => {
    desktop(1);
    await render("/session");
    await openMenu("alpha 操作");
    const items = [...document.querySelectorAll("[role=menuitem]")].map((e) => e.textContent);
    // jsdom reports no platform: away from macOS and Windows the file manager keeps its general name.
    expect(items).toEqual(["新建线程", "编辑名称", "共享工作区", "在文件管理器中显示", "移除工作区"]);
    // The watched workspace with a running engine reads as connected.
    expect(document.querySelector("[role=menu]")?.textContent).toContain("本地运行时正常");
  });

  it("renaming from the keyboard sends the trimmed name and focus returns to the menu button", async () => {
    const { invoke } = desktop(1);
    const { el } = await render("/session");
    const trigger = await openMenu("beta 操作");
    await press(byText("编辑名称")!, "Enter");
    await vi.waitFor(() => expect(document.querySelector("[role=dialog]")?.textContent).toContain("重命名工作区"));
    const input = document.querySelector<HTMLInputElement>("[role=dialog] input")!;
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(input, "  Notes  ");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      input.form!.requestSubmit();
    });
    await vi.waitFor(() => expect(document.querySelector("[role=dialog]")).toBeNull());
    expect(invoke).toHaveBeenCalledWith("workspace_update_display_name", { workspaceId: "beta", displayName: "Notes" });
    await vi.waitFor(() => expect(el.textContent).toContain("Notes"));
    await vi.waitFor(() => expect(document.activeElement).toBe(trigger));
  });

  it("removing the selected workspace asks first, then leaves none selected on /session", async () => {
    const { invoke } = desktop(1);
    const { router } = await render("/session/ses_1");
    await openMenu("alpha 操作");
    await press(byText("移除工作区", "[role=menuitem]")!, "Enter");
    const dialog = await vi.waitFor(() => {
      const d = document.querySelector("[role=alertdialog]");
      expect(d).not.toBeNull();
      return d!;
    });
    expect(dialog.textContent).toContain("从此桌面断开 alpha。\n此操作无法撤销。");
    expect(invoke).not.toHaveBeenCalledWith("workspace_forget", expect.anything());
    await click(byText("移除工作区", "[role=alertdialog] button")!);
    await vi.waitFor(() => expect(document.querySelector("[role=alertdialog]")).toBeNull());
    expect(invoke).toHaveBeenCalledWith("workspace_forget", { workspaceId: "alpha" });
    expect(router.state.location.pathname).toBe("/session");
    expect(document.querySelector('button[aria-label="alpha 操作"]')).toBeNull();
  });

  it("cancelling the removal changes nothing", async () => {
    const { invoke } = desktop(1);
    await render("/session");
    const trigger = await openMenu("alpha 操作");
    await press(byText("移除工作区", "[role=menuitem]")!, "Enter");
    await vi.waitFor(() => expect(document.querySelector("[role=alertdialog]")).not.toBeNull());
    await press(document.querySelector("[role=alertdialog]")!, "Escape");
    await vi.waitFor(() => expect(document.querySelector("[role=alertdialog]")).toBeNull());
    expect(invoke).not.toHaveBeenCalledWith("workspace_forget", expect.anything());
    // Focus comes back after the dialog's exit, a tick later.
    await vi.waitFor(() => expect(document.activeElement).toBe(trigger));
  });
});

describe("the session list kept from the last run", () => {
  const kept = (titles: string[]) =>
    JSON.stringify({ sessions: titles.map((title, i) => ({ id: `old_${i}`, title, time: { created: 50 - i, updated: 50 - i } })) });
  const rowTitles = (el: HTMLElement) => [...el.querySelectorAll("li li a")].map((a) => a.textContent?.trim());
  const loadingHint = () => document.querySelector('[aria-label="正在加载会话"]');

  it("shows while the engine is slow to list, and the engine's list replaces it", async () => {
    localStorage.setItem(`${KEYS.workspaceSessions}:alpha`, kept(["Kept newest", "Kept older"]));
    localStorage.setItem(KEYS.workspaceSessions, JSON.stringify(["alpha"]));
    let answer!: () => void;
    desktop(2, { sessionsHeld: new Promise<void>((r) => (answer = r)) });
    const { el, router } = await render("/session");
    await vi.waitFor(() => expect(rowTitles(el)).toEqual(["Kept newest", "Kept older"]));
    expect(loadingHint()).not.toBeNull();
    // A kept row opens its session as any row does.
    await click(byText("Kept older")!);
    expect(router.state.location.pathname).toBe("/session/old_1");

    await act(async () => answer());
    await vi.waitFor(() => expect(rowTitles(el)).toEqual(["Session 1", "Session 2"]));
    await vi.waitFor(() => expect(loadingHint()).toBeNull());
    // The kept list follows the engine's.
    await vi.waitFor(() => expect(readSessionSnapshot(localKeyValue, "alpha")?.map((s) => s.id)).toEqual(["ses_1", "ses_2"]));
  });

  it.each<[string, string | null, string[], string | null]>([
    ["a kept list shows before the engine has started", kept(["Kept newest"]), ["Kept newest"], null],
    ["without one the runtime reads as not connected", null, [], "运行时未连接"],
    ["a broken one counts as none", "{not json", [], "运行时未连接"],
  ])("%s", async (_name, stored, titles, text) => {
    if (stored !== null) localStorage.setItem(`${KEYS.workspaceSessions}:alpha`, stored);
    desktop(2, { starting: true });
    const { el } = await render("/session");
    await vi.waitFor(() => expect(el.textContent).toContain("alpha"));
    await vi.waitFor(() => expect(rowTitles(el)).toEqual(titles));
    if (text) expect(el.textContent).toContain(text);
    else expect(el.textContent).not.toContain("运行时未连接");
    expect(loadingHint() !== null).toBe(titles.length > 0);
  });
});

describe("creating a workspace without a native folder dialog", () => {
  it("asks for a typed path and rejects a relative one in its own words", async () => {
    desktop(0);
    await render("/session");
    await click(document.querySelector('button[aria-label="新建工作区"]')!);
    const input = await vi.waitFor(() => {
      const i = document.querySelector<HTMLInputElement>("[role=dialog] input");
      expect(i).not.toBeNull();
      return i!;
    });
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(input, "projects/x");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      input.form!.requestSubmit();
    });
    expect(document.querySelector("[role=dialog] [role=alert]")?.textContent).toBe("请输入绝对路径，例如 /home/me/project。");
  });
});
