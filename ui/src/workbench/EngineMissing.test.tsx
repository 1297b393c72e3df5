import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { createStore } from "zustand/vanilla";
import { afterEach, describe, expect, it, vi } from "vitest";
import { interfaceStore } from "../core/store/appStore";
import { WorkbenchContext } from "./context";
import type { WorkbenchController, WorkbenchState } from "./controller";
import { EngineMissingPanel } from "./EngineMissing";
import { appendLog, ENGINE_INSTALL_PROGRESS_EVENT, installFailure, isEngineMissing, LOG_LINES } from "./engineMissing";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const NOT_FOUND = "OpenCode CLI not found.\n\nInstall with:\n- npm install … opencode-linux-x64@1.14.34 …\n\nNotes:\nNot found on PATH";

let root: Root | null = null;

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  delete window.__LANTERNA_BRIDGE__;
  interfaceStore().getState().setEngineSource("sidecar");
  interfaceStore().getState().setEngineCustomBinPath("");
});

/** A served page's bridge: commands answer through `answer`, events go to whoever listens. */
function bridge(answer: (command: string, args: Record<string, unknown>) => Promise<unknown>) {
  const listeners = new Map<string, ((payload: unknown) => void)[]>();
  const invoke = vi.fn(answer);
  window.__LANTERNA_BRIDGE__ = {
    served: true,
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
  return { invoke, emit, listening: (event: string) => (listeners.get(event) ?? []).length };
}

async function mount() {
  const selectWorkspace = vi.fn(async () => true);
  const controller = { state: createStore<WorkbenchState | null>()(() => null), selectWorkspace } as unknown as WorkbenchController;
  const el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () =>
    root!.render(
      <WorkbenchContext.Provider value={controller}>
        <EngineMissingPanel workspaceId="ws_1" message={NOT_FOUND} />
      </WorkbenchContext.Provider>,
    ),
  );
  const button = (name: string) => Array.from(el.querySelectorAll("button")).find((b) => b.textContent === name)!;
  const click = (name: string) => act(async () => button(name).click());
  return { el, selectWorkspace, button, click };
}

const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));

describe("missing engine panel", () => {
  it("installs from the screen: npm's output shows as it runs, then the workspace connects again", async () => {
    let finish: (value: unknown) => void = () => {};
    const { invoke, emit, listening } = bridge((command) =>
      command === "engine_install" ? new Promise((r) => (finish = r)) : Promise.reject(`unexpected ${command}`),
    );
    const { el, selectWorkspace, button, click } = await mount();
    expect(el.querySelector("h2")?.textContent).toBe("未找到 OpenCode 引擎");
    await click("安装引擎");
    expect(invoke).toHaveBeenCalledWith("engine_install", {});
    expect(button("正在安装…").disabled).toBe(true);

    emit(ENGINE_INSTALL_PROGRESS_EVENT, { kind: "download", text: "opencode-linux-x64@1.14.34" });
    emit(ENGINE_INSTALL_PROGRESS_EVENT, {
      kind: "stderr",
      text: "npm http fetch GET 200 https://registry.npmjs.org/opencode-linux-x64 80ms\n",
    });
    const log = () => el.querySelector('[role="log"]')?.textContent ?? "";
    expect(log()).toContain("正在下载 opencode-linux-x64@1.14.34");
    expect(log()).toContain("npm http fetch GET 200");
    expect(el.querySelector('[aria-current="step"]')?.textContent).toContain("下载引擎");
    emit(ENGINE_INSTALL_PROGRESS_EVENT, { kind: "place", text: "/home/p/.opencode/bin/opencode" });
    expect(el.querySelector('[aria-current="step"]')?.textContent).toContain("安装到本机");
    expect(selectWorkspace).not.toHaveBeenCalled();

    finish({ ok: true, status: 0, stdout: "", stderr: "" });
    await flush();
    expect(selectWorkspace).toHaveBeenCalledWith("ws_1", { navigate: false });
    expect(listening(ENGINE_INSTALL_PROGRESS_EVENT)).toBe(0);
  });

  it("a failed install says why in one line and leaves both ways out open", async () => {
    bridge(async () => ({
      ok: false,
      status: 1,
      stdout: "",
      stderr: "npm http fetch GET 404\nnpm error 404 No match found for version 9.9.9\nnpm error A complete log…\n",
    }));
    const { el, selectWorkspace, button, click } = await mount();
    await click("安装引擎");
    await flush();
    expect(el.querySelector('[role="alert"]')?.textContent).toBe("安装失败：npm error 404 No match found for version 9.9.9");
    expect(selectWorkspace).not.toHaveBeenCalled();
    expect(button("安装引擎").disabled).toBe(false);
    expect(button("选择引擎文件…").disabled).toBe(false);
  });

  it("a typed engine file is checked first: a file that is no engine is refused, a working one is used", async () => {
    const doctor = (found: boolean) => ({
      found,
      inPath: false,
      resolvedPath: found ? "/opt/oc/opencode" : null,
      version: null,
      supportsServe: found,
      notes: [],
    });
    let works = false;
    const { invoke } = bridge(async (command) => (command === "engine_doctor" ? doctor(works) : Promise.reject(`unexpected ${command}`)));
    const { el, selectWorkspace, click } = await mount();
    await click("选择引擎文件…");
    const input = el.querySelector("input")!;
    const submit = async (value: string) => {
      await act(async () => {
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
        setter.call(input, value);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await act(async () => el.querySelector("form")!.requestSubmit());
      await flush();
    };

    await submit("   ");
    expect(el.querySelector('[role="alert"]')?.textContent).toBe("请输入引擎文件的完整路径。");
    await submit("/tmp/notes.txt");
    expect(invoke).toHaveBeenCalledWith("engine_doctor", { preferSidecar: null, opencodeBinPath: "/tmp/notes.txt" });
    expect(el.querySelector('[role="alert"]')?.textContent).toBe("这个文件不能作为 OpenCode 引擎运行：/tmp/notes.txt");
    expect(selectWorkspace).not.toHaveBeenCalled();

    works = true;
    await submit(" /opt/oc/opencode ");
    expect(interfaceStore().getState()).toMatchObject({ engineSource: "custom", engineCustomBinPath: "/opt/oc/opencode" });
    expect(selectWorkspace).toHaveBeenCalledWith("ws_1", { navigate: false });
  });
});

describe("missing engine rules", () => {
  it.each([
    [NOT_FOUND, true],
    ["  OpenCode CLI not found.", true],
    ["Failed to start engine: port in use", false],
    [null, false],
  ])("%j is a missing engine: %s", (message, expected) => {
    expect(isEngineMissing(message)).toBe(expected);
  });

  it.each([
    ["npm error code E404\nnpm error 404 Not Found\nnpm error A complete log", "", "npm error 404 Not Found"],
    ["npm error code E404\nnpm error A complete log", "", "npm error code E404"],
    ["", "added 1 package", "added 1 package"],
    ["", "", "安装没有完成。"],
    ["npm was not found. OpenCode 1.14.34 is installed …", "", "npm was not found. OpenCode 1.14.34 is installed …"],
  ])("failure of %j / %j reads %j", (stderr, stdout, expected) => {
    expect(installFailure(stderr, stdout)).toBe(expected);
  });

  it("the log keeps its last lines only", () => {
    let log = "";
    for (let i = 0; i < LOG_LINES + 50; i++) log = appendLog(log, { kind: "stdout", text: `line ${i}\n` });
    const lines = log.split("\n").filter(Boolean);
    expect(lines).toHaveLength(LOG_LINES);
    expect(lines.at(-1)).toBe(`line ${LOG_LINES + 49}`);
  });
});
