import { createMemoryHistory } from "@tanstack/react-router";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { NativeRequest } from "../bridge/types";
import { App } from "../App";
import type { WorkspaceList } from "../native/types";
import { createAppRouter } from "../router";
import { interfaceStore } from "../core/store/appStore";
import { createPlatform } from "../core/platform";
import { createDataCache } from "../core/queries";
import { toastStore } from "../core/toasts";

// The session screen fetches its transcript chunk as soon as it loads; let that finish inside this file, not after
// the environment is torn down.
beforeAll(async () => {
  await import("../session/render/MessageList");
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;

/** Desktop bridge serving one local workspace whose engine already runs; reload settings as given. */
function desktop(reload: { auto: boolean; resume: boolean } | null) {
  const state: WorkspaceList = {
    workspaces: [{ id: "alpha", name: "alpha", path: "/w/alpha", preset: "starter", workspaceType: "local" }],
    selectedId: "alpha",
    watchedId: "alpha",
  };
  const engine = {
    running: true,
    baseUrl: "http://127.0.0.1:4096",
    projectDir: "/w/alpha",
    opencodeUsername: null,
    opencodePassword: null,
  };
  const invoke = vi.fn(async (command: string) => {
    switch (command) {
      case "workspace_bootstrap":
        return structuredClone(state);
      case "engine_info":
      case "engine_start":
        return engine;
      case "engine_stop":
        return { ...engine, running: false, baseUrl: null };
      case "quillion_server_info":
        return { running: false, remoteAccessEnabled: false };
      case "app_build_info":
        return { version: "1", quillionDevMode: false };
      case "workspace_quillion_read":
        return { version: 1, workspace: null, authorizedRoots: [], reload };
      default:
        throw `unexpected ${command}`;
    }
  });
  window.__LANTERNA_BRIDGE__ = {
    invoke,
    listen: vi.fn(() => () => {}),
    shell: vi.fn(async () => null),
    fetch: vi.fn(async (req: NativeRequest) => {
      const body = new URL(req.url).pathname === "/global/health" ? { healthy: true } : [];
      return new Response(JSON.stringify(body), { status: 200, headers: { "content-type": "application/json" } });
    }),
  };
  return { invoke };
}

async function render() {
  const queryClient = createDataCache();
  const router = createAppRouter(queryClient);
  router.update({ ...router.options, history: createMemoryHistory({ initialEntries: ["/session"] }) });
  const el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => {
    root!.render(<App queryClient={queryClient} router={router} platform={createPlatform(window)} accountGate={false} />);
  });
  await act(async () => {
    await router.load();
  });
  await vi.waitFor(() => expect(interfaceStore().getState().selectedWorkspaceId).toBe("alpha"));
}

afterEach(() => {
  delete window.__LANTERNA_BRIDGE__;
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  toastStore.setState({ toasts: [] });
  interfaceStore().getState().resetAfterAuthExit();
});

const reloadToast = () => toastStore.getState().toasts.find((t) => t.id === "workspace-reload-required");
const commands = (invoke: ReturnType<typeof vi.fn>) => invoke.mock.calls.map((c) => c[0] as string);

describe("reload required", () => {
  it("with manual reload the notice names the skill and its reload runs the engine again", async () => {
    const { invoke } = desktop({ auto: false, resume: false });
    await render();
    await vi.waitFor(() => expect(commands(invoke)).toContain("workspace_quillion_read"));
    await act(async () => {
      interfaceStore()
        .getState()
        .markReloadRequired("skills", { type: "skill", name: "review", path: "/w/alpha/.opencode/skills/review/SKILL.md" });
    });
    await vi.waitFor(() => expect(reloadToast()?.title).toBe('Skill "review" 已更新，重新加载后可用。'));
    expect(reloadToast()?.action?.label).toBe("重新加载");
    expect(reloadToast()?.secondaryAction?.label).toBe("忽略");
    expect(commands(invoke)).not.toContain("engine_stop");

    await act(async () => reloadToast()!.action!.onClick());
    await vi.waitFor(() => expect(interfaceStore().getState().reload.pending).toBe(false));
    expect(commands(invoke).filter((c) => c === "engine_stop")).toHaveLength(1);
    expect(toastStore.getState().toasts.some((t) => t.title === "Workspace engine reloaded.")).toBe(true);
    expect(reloadToast()).toBeUndefined();
  });

  it("ignoring the notice clears the reload state", async () => {
    desktop({ auto: false, resume: false });
    await render();
    await act(async () => interfaceStore().getState().markReloadRequired("agents"));
    await vi.waitFor(() => expect(reloadToast()?.title).toBe("Agents 在启动时加载，重新加载 engine 以应用更改。"));
    await act(async () => reloadToast()!.secondaryAction!.onClick());
    expect(interfaceStore().getState().reload.pending).toBe(false);
    await vi.waitFor(() => expect(reloadToast()).toBeUndefined());
  });

  it("with automatic reload and a running session, it waits until the session is idle and then runs once", async () => {
    const { invoke } = desktop(null);
    await render();
    await vi.waitFor(() => expect(commands(invoke)).toContain("workspace_quillion_read"));
    await act(async () => {
      interfaceStore().getState().setActiveRunSessionId("ses_1");
      interfaceStore().getState().markReloadRequired("commands", { type: "command", name: "ship" });
    });
    await vi.waitFor(() => expect(reloadToast()?.description).toBe("当前任务结束后会自动重新加载 workspace engine。"));
    expect(commands(invoke)).not.toContain("engine_stop");

    await act(async () => interfaceStore().getState().setActiveRunSessionId(null));
    await vi.waitFor(() => expect(interfaceStore().getState().reload.pending).toBe(false));
    await act(async () => interfaceStore().getState().setActiveRunSessionId(null));
    expect(commands(invoke).filter((c) => c === "engine_stop")).toHaveLength(1);
  });
});
