import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { interfaceStore } from "../../core/store/appStore";
import type { QuillionServerClient } from "../../server/client";
import type { SettingsContext } from "../context";
import { WorkbenchContext } from "../../workbench/context";
import type { WorkbenchController, WorkbenchState } from "../../workbench/controller";
import { createStore } from "zustand/vanilla";
import AdvancedSection from "./AdvancedSection";

// The code editor is replaced by a plain text box here; what is under test is what happens to its text.
vi.mock("./JsonEditor", () => ({
  default: ({ value, onChange, label }: { value: string; onChange: (t: string) => void; label: string }) => (
    <textarea aria-label={label} value={value} onChange={(e) => onChange(e.target.value)} />
  ),
}));

const engineConfig = vi.fn<() => Promise<unknown>>();
const engineUpdate = vi.fn<(input: unknown) => Promise<unknown>>();
vi.mock("../../engine/client", async (original) => ({
  ...(await original<typeof import("../../engine/client")>()),
  createEngineClient: () => ({ config: { get: engineConfig, update: engineUpdate } }),
}));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  delete window.__LANTERNA_BRIDGE__;
  engineConfig.mockReset();
  engineUpdate.mockReset();
  interfaceStore().getState().clearReloadRequired();
});

const EFFECTIVE = {
  model: "mock/m1",
  provider: { mock: { options: { baseURL: "http://m" } } },
  plugin_origins: [{ x: 1 }],
  username: "ana",
};

async function mount(server: Partial<QuillionServerClient> | null) {
  const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const ctx = {
    connection: { workspace: { id: "ws", name: "w", path: "/w", preset: "starter" }, baseUrl: "http://e", directory: "/w", auth: null },
    engine: {},
    scope: server ? { baseUrl: "http://s", token: null, hostToken: null, workspaceId: "ws", source: "local" } : null,
    server,
  } as unknown as SettingsContext;
  const el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () =>
    root!.render(
      <QueryClientProvider client={qc}>
        <AdvancedSection ctx={ctx} />
      </QueryClientProvider>,
    ),
  );
  const tab = [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent === "配置") as HTMLButtonElement;
  await act(async () => tab.click());
  await act(async () => new Promise((r) => setTimeout(r, 0)));
}

const editor = () => document.querySelector('textarea[aria-label="原始引擎配置"]') as HTMLTextAreaElement;
const button = (name: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === name) as HTMLButtonElement;
const text = () => document.body.textContent ?? "";

async function edit(value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(editor(), value);
    editor().dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("raw engine configuration", () => {
  it("shows the configuration without the engine's plugin origins", async () => {
    engineConfig.mockResolvedValue({ data: EFFECTIVE });
    await mount(null);
    expect(JSON.parse(editor().value)).toEqual({ model: "mock/m1", provider: EFFECTIVE.provider, username: "ana" });
    expect(button("保存原始配置").disabled).toBe(true);
  });

  it("a configuration the engine cannot read is shown with its error and offers nothing to save", async () => {
    engineConfig.mockResolvedValue({ error: { data: { message: "opencode.json: Unexpected token } at 12:3" } } });
    await mount({ patchConfig: vi.fn() });
    expect(text()).toContain("无法读取引擎配置：opencode.json: Unexpected token } at 12:3");
    expect(editor()).toBeNull();
    expect(button("保存原始配置")).toBeUndefined();
  });

  it("refuses text that does not parse: the error shows and nothing is saved", async () => {
    engineConfig.mockResolvedValue({ data: EFFECTIVE });
    const patchConfig = vi.fn();
    await mount({ patchConfig });
    await edit('{"model": "mock/m1",');
    expect(text()).toContain("JSON 无效");
    expect(button("保存原始配置").disabled).toBe(true);
    await act(async () => button("保存原始配置").click());
    expect(patchConfig).not.toHaveBeenCalled();
  });

  it("with a server, saves only the edited members into the project file and asks for a reload", async () => {
    engineConfig.mockResolvedValue({ data: EFFECTIVE });
    const patchConfig = vi.fn(async () => ({}));
    await mount({ patchConfig });
    await edit(JSON.stringify({ model: "mock/m2", provider: EFFECTIVE.provider, plugin_origins: ["kept out"] }));
    await act(async () => button("保存原始配置").click());
    expect(patchConfig).toHaveBeenCalledWith("ws", { opencode: { model: "mock/m2", username: null } });
    expect(engineUpdate).not.toHaveBeenCalled();
    expect(text()).toContain("原始配置已更新。");
    expect(interfaceStore().getState().reload).toMatchObject({ pending: true, reasons: ["config"] });
  });

  it("without a server, saves the whole configuration through the engine, less plugin origins", async () => {
    engineConfig.mockResolvedValue({ data: EFFECTIVE });
    engineUpdate.mockResolvedValue({ data: {} });
    await mount(null);
    await edit('{"model": "mock/m2", "plugin_origins": []}');
    await act(async () => button("保存原始配置").click());
    expect(engineUpdate).toHaveBeenCalledWith({ config: { model: "mock/m2" } });
  });

  it("shows stored keys masked and saves them unchanged, never as the mask", async () => {
    const withKey = { model: "mock/m1", provider: { mock: { options: { baseURL: "http://m", apiKey: "sk-stored-key" } } } };
    engineConfig.mockResolvedValue({ data: withKey });
    engineUpdate.mockResolvedValue({ data: {} });
    await mount(null);
    expect(editor().value).not.toContain("sk-stored-key");
    expect(editor().value).toContain("********");
    await edit(editor().value.replace("mock/m1", "mock/m2"));
    await act(async () => button("保存原始配置").click());
    expect(engineUpdate).toHaveBeenCalledWith({ config: { ...withKey, model: "mock/m2" } });
  });

  it("a failed save keeps the edited text", async () => {
    engineConfig.mockResolvedValue({ data: EFFECTIVE });
    const patchConfig = vi.fn(async () => Promise.reject(new Error("opencode.json cannot be parsed; it was left as it is")));
    await mount({ patchConfig });
    const edited = JSON.stringify({ model: "mock/m3" });
    await edit(edited);
    await act(async () => button("保存原始配置").click());
    expect(editor().value).toBe(edited);
    expect(text()).not.toContain("原始配置已更新。");
    expect(interfaceStore().getState().reload.pending).toBe(false);
  });
});

describe("runtime", () => {
  async function mountRuntime(controller: Partial<WorkbenchController>) {
    const ctx = {
      connection: { workspace: { id: "ws", name: "w", path: "/w", preset: "starter" }, baseUrl: "http://e", directory: "/w", auth: null },
      engine: {},
      scope: null,
      server: null,
    } as unknown as SettingsContext;
    const full = {
      state: createStore<WorkbenchState>()(
        () => ({ reloadBusy: null, reloadSettingsById: { ws: { auto: true, resume: false } } }) as unknown as WorkbenchState,
      ),
      reloadMode: () => "auto",
      ...controller,
    } as unknown as WorkbenchController;
    const el = document.createElement("div");
    document.body.appendChild(el);
    root = createRoot(el);
    await act(async () =>
      root!.render(
        <QueryClientProvider client={new QueryClient()}>
          <WorkbenchContext.Provider value={full}>
            <AdvancedSection ctx={ctx} />
          </WorkbenchContext.Provider>
        </QueryClientProvider>,
      ),
    );
  }

  const status = () => document.querySelector('[role="status"]')?.textContent;

  it.each([
    ["内置", "sidecar", "下次将使用内置 OpenCode 引擎。"],
    ["PATH", "path", "下次将使用系统 OpenCode 二进制文件。"],
  ])("choosing %s stores the engine source and says when it applies", async (label, stored, said) => {
    interfaceStore()
      .getState()
      .setEngineSource(stored === "path" ? "sidecar" : "path");
    await mountRuntime({});
    await act(async () => button(label).click());
    expect(interfaceStore().getState().engineSource).toBe(stored);
    expect(status()).toBe(said);
  });

  it("in a browser tab a custom engine file is typed, stored and can be cleared", async () => {
    window.__LANTERNA_BRIDGE__ = { served: true, invoke: vi.fn(), fetch: vi.fn(), shell: vi.fn(), listen: () => () => {} };
    await mountRuntime({});
    await act(async () => button("自定义").click());
    const input = document.querySelector('input[placeholder="/usr/local/bin/opencode"]') as HTMLInputElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, "  /opt/opencode  ");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => button("使用此文件").click());
    expect(interfaceStore().getState()).toMatchObject({ engineSource: "custom", engineCustomBinPath: "/opt/opencode" });
    expect(status()).toBe("已选择自定义 OpenCode 二进制文件。");
    await act(async () => button("清除自定义路径").click());
    expect(interfaceStore().getState()).toMatchObject({ engineSource: "sidecar", engineCustomBinPath: "" });
  });

  it.each([
    ["自动重载", false, "自动重载已关闭。", "setWorkspaceAutoReloadEnabled"],
    ["重载后恢复", true, "重载恢复偏好已开启。", "setWorkspaceAutoReloadResumeEnabled"],
  ] as const)("the %s switch writes through the workbench and says so", async (label, value, said, call) => {
    window.__LANTERNA_BRIDGE__ = { served: true, invoke: vi.fn(), fetch: vi.fn(), shell: vi.fn(), listen: () => () => {} };
    const setter = vi.fn(async () => true);
    await mountRuntime({ [call]: setter });
    const box = document.querySelector(`input[aria-label="${label}"]`) as HTMLInputElement;
    await act(async () => box.click());
    expect(setter).toHaveBeenCalledWith(value);
    expect(status()).toBe(said);
  });

  it("a switch whose write failed claims no change", async () => {
    window.__LANTERNA_BRIDGE__ = { served: true, invoke: vi.fn(), fetch: vi.fn(), shell: vi.fn(), listen: () => () => {} };
    await mountRuntime({ setWorkspaceAutoReloadEnabled: vi.fn(async () => false) });
    await act(async () => (document.querySelector('input[aria-label="自动重载"]') as HTMLInputElement).click());
    expect(status()).toBeUndefined();
  });
});

describe("diagnostics", () => {
  async function mountDiagnostics() {
    const ctx = {
      connection: { workspace: { id: "ws", name: "w", path: "/w", preset: "starter" }, baseUrl: "http://e", directory: "/w", auth: null },
      engine: {},
      scope: null,
      server: null,
    } as unknown as SettingsContext;
    const el = document.createElement("div");
    document.body.appendChild(el);
    root = createRoot(el);
    await act(async () =>
      root!.render(
        <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
          <AdvancedSection ctx={ctx} />
        </QueryClientProvider>,
      ),
    );
    const tab = [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent === "诊断") as HTMLButtonElement;
    await act(async () => tab.click());
    await act(async () => new Promise((r) => setTimeout(r, 0)));
  }

  it("without the host it says diagnostics need it", async () => {
    await mountDiagnostics();
    expect(text()).toContain("引擎和 sandbox 诊断只能在桌面 host 运行时中执行。");
    expect(button("运行引擎诊断")).toBeUndefined();
  });

  it.each([
    [
      "运行引擎诊断",
      "engine_doctor",
      { found: true, version: "1.14.34", resolvedPath: "/bin/opencode", notes: [], serveHelpStdout: "OPENCODE_SERVER_PASSWORD=pw-123" },
      "检测到 OpenCode CLI：1.14.34",
      "pw-123",
    ],
    ["Sandbox 探测", "sandbox_debug_probe", { ready: false, env: { token: "tok-456" } }, "Sandbox 探测失败。", "tok-456"],
    [
      "删除 Lanterna Docker 容器",
      "sandbox_cleanup_quillion_containers",
      { candidates: [], removed: [], errors: [] },
      "未找到 Lanterna Docker 容器。",
      null,
    ],
  ])("%s shows its summary and the result as redacted JSON", async (label, command, answer, summary, secret) => {
    const info = {
      running: true,
      baseUrl: "http://127.0.0.1:4096",
      opencodeUsername: "opencode",
      opencodePassword: "engine-pass",
      lastStdout: "listening",
      lastStderr: "Authorization: Bearer abcdefghijkl",
    };
    window.__LANTERNA_BRIDGE__ = {
      served: true,
      invoke: vi.fn(async (c: string) => (c === command ? answer : c === "engine_info" ? info : null)),
      fetch: vi.fn(),
      shell: vi.fn(),
      listen: () => () => {},
    };
    await mountDiagnostics();
    expect(text()).toContain("运行中");
    expect(text()).not.toContain("abcdefghijkl");
    expect(text()).not.toContain("engine-pass");
    await act(async () => button(label).click());
    expect(document.querySelector('[role="status"]')?.textContent).toBe(summary);
    const shown = document.querySelector(`pre[aria-label="${label}结果"]`)?.textContent ?? "";
    expect(shown.length).toBeGreaterThan(2);
    if (secret) expect(shown).not.toContain(secret);
  });
});
