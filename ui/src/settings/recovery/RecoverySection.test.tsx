import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ENGINE_INSTALL_PROGRESS_EVENT } from "../../workbench/engineMissing";
import RecoverySection from "./RecoverySection";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  delete window.__LANTERNA_BRIDGE__;
});

function bridge(answer: (command: string) => Promise<unknown>, served: boolean) {
  const listeners = new Map<string, ((payload: unknown) => void)[]>();
  const invoke = vi.fn(answer);
  window.__LANTERNA_BRIDGE__ = {
    served,
    invoke,
    fetch: vi.fn(),
    shell: vi.fn(async () => null),
    listen: (event, cb) => {
      listeners.set(event, [...(listeners.get(event) ?? []), cb]);
      return () =>
        listeners.set(
          event,
          (listeners.get(event) ?? []).filter((c) => c !== cb),
        );
    },
  };
  const emit = (event: string, payload: unknown) => act(() => (listeners.get(event) ?? []).forEach((cb) => cb(payload)));
  return { invoke, emit };
}

async function mount() {
  const el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root!.render(<RecoverySection />));
}

const button = (name: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === name);
const click = (name: string) => act(async () => button(name)!.click());
const text = () => document.body.textContent ?? "";

describe("recovery", () => {
  it("shows the install log while the install runs, then its outcome", async () => {
    let finish: (v: unknown) => void = () => {};
    const { emit } = bridge((command) => (command === "engine_install" ? new Promise((r) => (finish = r)) : Promise.resolve(null)), false);
    await mount();
    await click("安装 OpenCode");
    emit(ENGINE_INSTALL_PROGRESS_EVENT, { kind: "download", text: "opencode-linux-x64@1.14.34" });
    emit(ENGINE_INSTALL_PROGRESS_EVENT, { kind: "stdout", text: "added 1 package\n" });
    const log = document.querySelector('[role="log"]');
    expect(log?.textContent).toContain("正在下载 opencode-linux-x64@1.14.34");
    expect(log?.textContent).toContain("added 1 package");
    expect(button("正在安装 OpenCode…")?.disabled).toBe(true);
    await act(async () => finish({ ok: true, status: 0, stdout: "added 1 package\n", stderr: "" }));
    expect(text()).toContain("OpenCode 安装已完成。");
    expect(document.querySelector('[role="log"]')?.textContent).toContain("added 1 package");
  });

  it.each([
    [{ ok: false, status: 1, stdout: "", stderr: "npm error 404 Not Found" }, "npm error 404 Not Found"],
    [{ ok: false, status: 1, stdout: "partial output", stderr: "" }, "OpenCode 安装失败。"],
  ])("a failed install shows its stderr or the general text, with the log it left", async (result, shown) => {
    bridge((command) => Promise.resolve(command === "engine_install" ? result : null), false);
    await mount();
    await click("安装 OpenCode");
    expect(document.querySelector('[role="alert"]')?.textContent).toBe(shown);
    if (result.stdout) expect(document.querySelector('[role="log"]')?.textContent).toContain(result.stdout);
  });

  it("repairs the cache and shows its summary", async () => {
    bridge(
      (command) => Promise.resolve(command === "reset_opencode_cache" ? { removed: ["a"], missing: ["b"], errors: ["c"] } : null),
      false,
    );
    await mount();
    await click("修复 OpenCode 缓存");
    expect(text()).toContain("已删除 1 项，缺失 1 项，错误 1 项。");
  });

  it("resets the desktop only after the confirmation: storage cleared first, then the host called", async () => {
    const order: string[] = [];
    const { invoke } = bridge(async (command) => {
      order.push(`${command}:${localStorage.length}`);
      return null;
    }, false);
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => setTimeout(() => cb(0), 0));
    localStorage.setItem("quillion.themePref", "dark");
    await mount();
    await click("清空桌面状态");
    expect(invoke).not.toHaveBeenCalled();
    expect(text()).toContain("这会删除此构建的所有 Lanterna 和 OpenCode 桌面状态，然后退出 Lanterna。");
    const confirm = document.querySelector('[role="alertdialog"] button.btn-primary') as HTMLButtonElement;
    await act(async () => {
      confirm.click();
      await new Promise((r) => setTimeout(r, 5));
    });
    expect(order).toEqual(["nuke_quillion_and_opencode_config_and_exit:0"]);
    expect(text()).toContain("已删除桌面状态。Lanterna 正在关闭...");
    vi.unstubAllGlobals();
  });

  it.each([
    ["a browser tab of the served app", true, "桌面状态只能在桌面应用中重置。"],
    ["a page without the host", null, "安装引擎和修复缓存只能在桌面 host 运行时中执行。"],
  ])("in %s the desktop-only actions say so", async (_name, served, shown) => {
    if (served !== null) bridge(() => Promise.resolve(null), served);
    await mount();
    expect(text()).toContain(shown);
    expect(button("清空桌面状态")).toBeUndefined();
  });
});
