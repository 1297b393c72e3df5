import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { NativeRequest } from "../bridge/types";
import type { EngineInfo, WorkspaceInfo, WorkspaceList } from "../native/types";
import { desktopKeys } from "../core/cacheKeys";
import { KEYS } from "../core/prefs";
import { createDataCache } from "../core/queries";
import { readSessionSnapshot, writeSessionSnapshot } from "../core/sessionSnapshot";
import { memoryKeyValue } from "../core/storage";
import { createInterfaceStore } from "../core/store/store";
import { createWorkbenchController, type WorkbenchDeps } from "./controller";

const local = (id: string, path = `/w/${id}`): WorkspaceInfo => ({ id, name: id, path, preset: "starter", workspaceType: "local" });
const remote = (id: string): WorkspaceInfo => ({
  id,
  name: id,
  path: "",
  preset: "remote",
  workspaceType: "remote",
  remoteType: "quillion",
  baseUrl: `https://${id}.example`,
});

const ENGINE: EngineInfo = {
  running: true,
  baseUrl: "http://127.0.0.1:4096",
  projectDir: null,
  opencodeUsername: "opencode",
  opencodePassword: "pw",
};

/** A stand-in for the native side: keeps the workspace list and answers the commands the workbench sends. */
function fakeNative(workspaces: WorkspaceInfo[], failures: Record<string, string> = {}) {
  const state: WorkspaceList = { workspaces: [...workspaces] };
  const calls: [string, Record<string, unknown>][] = [];
  const sessions: Record<string, { id: string }[]> = {};
  const snapshot = () => structuredClone(state);
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
    calls.push([command, args]);
    if (failures[command]) throw failures[command];
    const id = args.workspaceId as string;
    switch (command) {
      case "workspace_bootstrap":
        return snapshot();
      case "workspace_set_selected":
        state.selectedId = id;
        return snapshot();
      case "workspace_set_runtime_active":
        state.activeId = id;
        state.watchedId = id;
        return snapshot();
      case "engine_start":
        return { ...ENGINE, projectDir: args.projectDir };
      case "engine_stop":
        return { ...ENGINE, running: false, baseUrl: null };
      case "engine_info":
        return ENGINE;
      case "quillion_server_info":
      case "app_build_info":
        return { running: false, remoteAccessEnabled: false, version: "1" };
      case "workspace_create": {
        const entry = local("created", args.folderPath as string);
        state.workspaces.push({ ...entry, name: args.name as string });
        state.selectedId = entry.id;
        return snapshot();
      }
      case "workspace_update_display_name":
        state.workspaces = state.workspaces.map((w) => (w.id === id ? { ...w, displayName: args.displayName as string | null } : w));
        return snapshot();
      case "workspace_forget":
        state.workspaces = state.workspaces.filter((w) => w.id !== id);
        if (state.selectedId === id) state.selectedId = state.workspaces[0]?.id;
        return snapshot();
      case "workspace_quillion_read":
        return { version: 1, workspace: null, authorizedRoots: [] };
      case "workspace_quillion_write":
        return { ok: true, status: 0 };
      default:
        throw `unexpected ${command}`;
    }
  });
  const fetch = vi.fn(async (req: NativeRequest) => {
    const url = new URL(req.url);
    const directory = url.searchParams.get("directory") ?? "";
    const body = url.pathname === "/session" ? (sessions[directory] ?? []) : true;
    return new Response(JSON.stringify(body), { status: 200, headers: { "content-type": "application/json" } });
  });
  window.__LANTERNA_BRIDGE__ = { invoke, fetch, listen: vi.fn(() => () => {}), shell: vi.fn(async () => null) };
  return { state, calls, sessions, commands: () => calls.map(([c]) => c) };
}

async function setup(workspaces: WorkspaceInfo[], options: { failures?: Record<string, string>; storage?: Record<string, string> } = {}) {
  const native = fakeNative(workspaces, options.failures);
  const queryClient = createDataCache();
  const kv = memoryKeyValue(options.storage);
  const store = createInterfaceStore({ storage: kv, desktop: true, macos: false });
  const deps = {
    queryClient,
    store,
    storage: kv,
    openSession: vi.fn(),
    chooseFolder: vi.fn(async () => null as string | null),
    waitForHealth: vi.fn(async () => ({ healthy: true })),
    reachRemote: vi.fn(async () => {}),
    toastError: vi.fn(),
    toastSuccess: vi.fn(),
  } satisfies WorkbenchDeps;
  const wb = createWorkbenchController(deps);
  await queryClient.fetchQuery({ queryKey: desktopKeys.workspaces, queryFn: async () => structuredClone(native.state) });
  native.calls.length = 0;
  return { native, queryClient, kv, store, deps, wb };
}

beforeEach(() => {
  vi.useRealTimers();
});

afterEach(() => {
  delete window.__LANTERNA_BRIDGE__;
});

describe("activating a workspace", () => {
  it("selects it natively, starts the engine from the preferences, waits for health and connects", async () => {
    const { native, wb, store, deps, queryClient } = await setup([local("a"), local("b")]);
    store.getState().setEngineSource("custom");
    store.getState().setEngineCustomBinPath("/opt/opencode");
    store.getState().setEngineRuntime("direct");
    store.getState().setOpencodeEnableExa(true);
    queryClient.setQueryData(desktopKeys.serverInfo, { remoteAccessEnabled: true });
    const busyLabels: (string | null)[] = [];
    wb.state.subscribe((s) => busyLabels.push(s.busy?.label ?? null));

    await wb.activate(native.state.workspaces[1]);

    // Selecting a local workspace also reads its reload settings.
    expect(native.commands()).toEqual([
      "workspace_set_selected",
      "workspace_set_runtime_active",
      "engine_start",
      "workspace_quillion_read",
    ]);
    expect(native.calls[2][1]).toEqual({
      projectDir: "/w/b",
      preferSidecar: false,
      runtime: "direct",
      workspacePaths: ["/w/a", "/w/b"],
      opencodeBinPath: "/opt/opencode",
      opencodeEnableExa: true,
      quillionRemoteAccess: true,
    });
    expect(deps.waitForHealth).toHaveBeenCalledWith("http://127.0.0.1:4096", `Basic ${btoa("opencode:pw")}`, 12_000);
    expect(wb.state.getState().connectionById.b.status).toBe("connected");
    expect(store.getState().selectedWorkspaceId).toBe("b");
    expect(busyLabels).toContain("Loading workspace runtime");
    expect(wb.state.getState()).toMatchObject({ busy: null, activatingWorkspaceId: null });
    expect(queryClient.getQueryData<WorkspaceList>(desktopKeys.workspaces)?.activeId).toBe("b");
  });

  it.each<[string, Record<string, string>, boolean, string]>([
    ["native selection fails", { workspace_set_selected: "state file is read-only" }, false, "state file is read-only"],
    ["engine does not start", { engine_start: "opencode binary not found" }, false, "opencode binary not found"],
    ["engine never healthy", {}, true, "Timed out waiting for server health"],
  ])("%s: error state, one toast, re-raised, selection unchanged", async (_n, failures, unhealthy, message) => {
    const { native, wb, store, deps } = await setup([local("a"), local("b")], { failures });
    store.getState().setSelectedWorkspaceId("a");
    if (unhealthy) deps.waitForHealth.mockRejectedValueOnce(new Error(message));

    await expect(wb.activate(native.state.workspaces[1])).rejects.toThrow(message);

    expect(wb.state.getState().connectionById.b).toMatchObject({ status: "error", message });
    expect(deps.toastError).toHaveBeenCalledTimes(1);
    expect(deps.toastError).toHaveBeenCalledWith(message);
    expect(store.getState().selectedWorkspaceId).toBe("a");
    expect(wb.state.getState()).toMatchObject({ busy: null, activatingWorkspaceId: null });
  });

  it("a missing engine is kept on the workspace, not passed in a toast", async () => {
    const message = "OpenCode CLI not found.\n\nInstall with:\n- npm install …\n\nNotes:\nNot found on PATH";
    const { native, wb, deps } = await setup([local("a")], { failures: { engine_start: message } });
    await expect(wb.activate(native.state.workspaces[0])).rejects.toThrow("OpenCode CLI not found.");
    expect(wb.state.getState().connectionById.a).toMatchObject({ status: "error", message });
    expect(deps.toastError).not.toHaveBeenCalled();
  });

  it("a remote workspace is reached instead of starting an engine", async () => {
    const { native, wb, deps } = await setup([remote("r")]);
    await wb.activate(native.state.workspaces[0]);
    expect(native.commands()).toEqual(["workspace_set_selected", "workspace_set_runtime_active"]);
    expect(deps.reachRemote).toHaveBeenCalledTimes(1);
    expect(wb.state.getState().connectionById.r.status).toBe("connected");
  });
});

describe("selection on start and on list changes", () => {
  it("takes the list's selection and activates it once", async () => {
    const { native, wb, store, queryClient } = await setup([local("a"), local("b")]);
    queryClient.setQueryData(desktopKeys.workspaces, { ...structuredClone(native.state), selectedId: "b" });
    await wb.syncSelection();
    expect(store.getState().selectedWorkspaceId).toBe("b");
    expect(native.commands()).toContain("engine_start");
    native.calls.length = 0;
    await wb.syncSelection();
    expect(native.calls).toEqual([]);
  });

  it("skips activation when the engine already serves the selected workspace", async () => {
    const { native, wb, queryClient, store } = await setup([local("a")]);
    queryClient.setQueryData(desktopKeys.engine, { ...ENGINE, projectDir: "/w/a" });
    await wb.syncSelection();
    expect(store.getState().selectedWorkspaceId).toBe("a");
    expect(native.calls).toEqual([]);
  });

  it("the web preview selects but never starts anything", async () => {
    const { native, queryClient, store, deps } = await setup([local("a")]);
    const wb = createWorkbenchController({ ...deps, desktop: () => false });
    expect(queryClient.getQueryData(desktopKeys.workspaces)).toBeTruthy();
    await wb.syncSelection();
    expect(store.getState().selectedWorkspaceId).toBe("a");
    expect(native.calls).toEqual([]);
  });
});

describe("selectWorkspace", () => {
  it("an unknown id returns false and does nothing", async () => {
    const { native, wb } = await setup([local("a")]);
    expect(await wb.selectWorkspace("nope")).toBe(false);
    expect(native.calls).toEqual([]);
  });

  it.each<[string, Record<string, string>, { id: string }[], string | null, Record<string, string>]>([
    ["opens the remembered session that still exists", { b: "ses_2" }, [{ id: "ses_1" }, { id: "ses_2" }], "ses_2", { b: "ses_2" }],
    ["a remembered session that is gone is forgotten", { b: "ses_9", a: "ses_1" }, [{ id: "ses_1" }], null, { a: "ses_1" }],
    ["nothing remembered opens the empty screen", {}, [], null, {}],
  ])("%s", async (_n, remembered, listed, opened, left) => {
    const { native, wb, deps, kv } = await setup([local("a"), local("b")], {
      storage: { [KEYS.workspaceLastSession]: JSON.stringify(remembered) },
    });
    native.sessions["/w/b"] = listed.map((s) => ({ ...s, time: { created: 1, updated: 1 } }));
    expect(await wb.selectWorkspace("b")).toBe(true);
    expect(deps.openSession).toHaveBeenCalledWith(opened);
    expect(JSON.parse(kv.get(KEYS.workspaceLastSession) ?? "{}")).toEqual(left);
  });

  it("the selected workspace is only navigated to", async () => {
    const { native, wb, store, deps } = await setup([local("a")]);
    store.getState().setSelectedWorkspaceId("a");
    expect(await wb.selectWorkspace("a")).toBe(true);
    expect(native.commands()).not.toContain("workspace_set_selected");
    expect(deps.openSession).toHaveBeenCalledWith(null);
  });

  it("the selected workspace whose runtime failed is tried again", async () => {
    const { native, wb, store, deps } = await setup([local("a")]);
    store.getState().setSelectedWorkspaceId("a");
    deps.waitForHealth.mockRejectedValueOnce(new Error("engine exited"));
    await wb.activate(native.state.workspaces[0]).catch(() => {});
    native.calls.length = 0;
    expect(await wb.selectWorkspace("a")).toBe(true);
    expect(native.commands()).toContain("engine_start");
    expect(wb.state.getState().connectionById.a.status).toBe("connected");
  });

  it("with navigation off nothing opens", async () => {
    const { wb, deps } = await setup([local("a")]);
    expect(await wb.selectWorkspace("a", { navigate: false })).toBe(true);
    expect(deps.openSession).not.toHaveBeenCalled();
  });

  it.each<[string, WorkspaceInfo, string | null, string[]]>([
    [
      "a remote that fails is still selected",
      remote("r"),
      "r",
      ["workspace_set_selected", "workspace_set_runtime_active", "workspace_set_selected"],
    ],
    ["a local that fails is not", local("l"), "a", ["workspace_set_selected", "workspace_set_runtime_active", "engine_start"]],
  ])("%s", async (_n, target, selected, commands) => {
    const { native, wb, store, deps } = await setup([local("a"), target]);
    store.getState().setSelectedWorkspaceId("a");
    deps.reachRemote.mockRejectedValueOnce(new Error("unreachable"));
    deps.waitForHealth.mockRejectedValueOnce(new Error("unreachable"));
    expect(await wb.selectWorkspace(target.id)).toBe(false);
    expect(store.getState().selectedWorkspaceId).toBe(selected);
    expect(native.commands()).toEqual(commands);
    expect(wb.state.getState().connectionById[target.id]).toMatchObject({ status: "error", message: "unreachable" });
  });
});

describe("creating, renaming and forgetting", () => {
  it("no folder chosen means nothing happens", async () => {
    const { native, wb, deps } = await setup([local("a")]);
    expect(await wb.createLocalWorkspace()).toBeNull();
    expect(deps.chooseFolder).toHaveBeenCalledWith("Choose a workspace folder");
    expect(native.calls).toEqual([]);
  });

  it("a chosen folder becomes a selected, running workspace named after it", async () => {
    const { native, wb, deps, store } = await setup([local("a")]);
    deps.chooseFolder.mockResolvedValueOnce("/home/me/notes");
    const created = await wb.createLocalWorkspace();
    expect(created?.id).toBe("created");
    expect(native.calls[0]).toEqual(["workspace_create", { folderPath: "/home/me/notes", name: "notes", preset: "starter" }]);
    expect(native.commands().slice(1)).toEqual([
      "workspace_set_selected",
      "workspace_set_runtime_active",
      "engine_start",
      "workspace_quillion_read",
    ]);
    expect(store.getState().selectedWorkspaceId).toBe("created");
    expect(store.getState().startupPreference).toBe("local");
    expect(deps.openSession).toHaveBeenCalledWith(null);
  });

  it("a typed path with a preset skips the dialog; a root path is named Workspace", async () => {
    const { native, wb, deps } = await setup([]);
    await wb.createLocalWorkspace({ folderPath: " / ", preset: "minimal", navigate: false });
    expect(deps.chooseFolder).not.toHaveBeenCalled();
    expect(native.calls[0]).toEqual(["workspace_create", { folderPath: "/", name: "Workspace", preset: "minimal" }]);
    expect(deps.openSession).not.toHaveBeenCalled();
  });

  it("a failed create shows a toast, returns nothing and keeps the list", async () => {
    const { wb, store, deps, queryClient } = await setup([local("a")], { failures: { workspace_create: "Folder does not exist." } });
    store.getState().setSelectedWorkspaceId("a");
    expect(await wb.createLocalWorkspace({ folderPath: "/missing" })).toBeNull();
    expect(deps.toastError).toHaveBeenCalledWith("Folder does not exist.");
    expect(store.getState().selectedWorkspaceId).toBe("a");
    expect(queryClient.getQueryData<WorkspaceList>(desktopKeys.workspaces)?.workspaces.map((w) => w.id)).toEqual(["a"]);
  });

  it.each<[string, string, string | null]>([
    ["trimmed", "  Notes  ", "Notes"],
    ["empty resets", "   ", null],
  ])("rename: %s", async (_n, input, sent) => {
    const { native, wb, queryClient } = await setup([local("a")]);
    expect(await wb.renameWorkspaceDisplayName("a", input)).toBe(true);
    expect(native.calls).toEqual([["workspace_update_display_name", { workspaceId: "a", displayName: sent }]]);
    expect(queryClient.getQueryData<WorkspaceList>(desktopKeys.workspaces)?.workspaces[0].displayName).toBe(sent);
  });

  it("forgetting the selected workspace leaves none selected and shows the empty session screen", async () => {
    const { native, wb, store, deps, kv } = await setup([local("a"), local("b")], {
      storage: { [KEYS.workspaceLastSession]: JSON.stringify({ a: "ses_1", b: "ses_2" }) },
    });
    writeSessionSnapshot(kv, "a", [{ id: "ses_1", title: "A", time: { created: 1, updated: 1 } }]);
    writeSessionSnapshot(kv, "b", [{ id: "ses_2", title: "B", time: { created: 1, updated: 1 } }]);
    await wb.selectWorkspace("a", { navigate: false });
    native.calls.length = 0;

    expect(await wb.forgetWorkspace("a")).toBe(true);

    expect(native.calls[0]).toEqual(["workspace_forget", { workspaceId: "a" }]);
    expect(store.getState().selectedWorkspaceId).toBeNull();
    expect(deps.openSession).toHaveBeenLastCalledWith(null);
    expect(JSON.parse(kv.get(KEYS.workspaceLastSession)!)).toEqual({ b: "ses_2" });
    // Its kept session list goes too; another workspace's stays.
    expect(readSessionSnapshot(kv, "a")).toBeNull();
    expect(readSessionSnapshot(kv, "b")?.map((s) => s.id)).toEqual(["ses_2"]);
    expect(wb.state.getState().connectionById.a).toBeUndefined();
    // The list refresh after forgetting must not quietly pick another workspace.
    native.calls.length = 0;
    await wb.syncSelection();
    expect(store.getState().selectedWorkspaceId).toBeNull();
    expect(native.commands()).not.toContain("engine_start");
  });

  it("forgetting the selected workspace whose runtime failed deselects it too", async () => {
    const { native, wb, store, deps } = await setup([local("a"), local("b")]);
    store.getState().setSelectedWorkspaceId("a");
    deps.waitForHealth.mockRejectedValueOnce(new Error("engine exited"));
    await wb.activate(native.state.workspaces[0]).catch(() => {});
    expect(wb.state.getState().connectionById.a.status).toBe("error");
    expect(await wb.forgetWorkspace("a")).toBe(true);
    expect(store.getState().selectedWorkspaceId).toBeNull();
    expect(deps.openSession).toHaveBeenLastCalledWith(null);
  });

  it("forgetting another workspace keeps the selection", async () => {
    const { wb, store, deps } = await setup([local("a"), local("b")]);
    store.getState().setSelectedWorkspaceId("a");
    await wb.forgetWorkspace("b");
    expect(store.getState().selectedWorkspaceId).toBe("a");
    expect(deps.openSession).not.toHaveBeenCalled();
  });

  it("a failed forget keeps the workspace and says why", async () => {
    const { wb, store, deps } = await setup([local("a")], { failures: { workspace_forget: "Workspace not found" } });
    store.getState().setSelectedWorkspaceId("a");
    expect(await wb.forgetWorkspace("a")).toBe(false);
    expect(store.getState().selectedWorkspaceId).toBe("a");
    expect(deps.toastError).toHaveBeenCalledWith("Workspace not found");
    expect(wb.state.getState().connectionById.a).toMatchObject({ status: "error", message: "Workspace not found" });
  });
});

describe("testing a connection", () => {
  it.each<[string, WorkspaceInfo, Error | null, string]>([
    ["local connects at once", local("a"), null, "connected"],
    ["remote that answers", remote("r"), null, "connected"],
    ["remote that does not", remote("r"), new Error("401 Unauthorized"), "error"],
  ])("%s", async (_n, w, failure, status) => {
    const { wb, deps } = await setup([w]);
    if (failure) deps.reachRemote.mockRejectedValueOnce(failure);
    await wb.testWorkspaceConnection(w.id);
    expect(wb.state.getState().connectionById[w.id].status).toBe(status);
    expect(deps.toastError).toHaveBeenCalledTimes(failure ? 1 : 0);
  });

  it("an unknown or already connecting workspace is left alone", async () => {
    const { wb, deps } = await setup([remote("r")]);
    let release: () => void = () => {};
    deps.reachRemote.mockImplementationOnce(() => new Promise<void>((resolve) => (release = resolve)));
    const first = wb.testWorkspaceConnection("r");
    await wb.testWorkspaceConnection("r");
    await wb.testWorkspaceConnection("nope");
    release();
    await first;
    expect(deps.reachRemote).toHaveBeenCalledTimes(1);
  });
});

describe("reloading the engine", () => {
  it("refuses without a reloadable workspace", async () => {
    const { wb, deps, store } = await setup([{ ...remote("o"), remoteType: "opencode" }]);
    store.getState().setSelectedWorkspaceId("o");
    expect(await wb.reloadWorkspaceEngine()).toBe(false);
    expect(deps.toastError).toHaveBeenCalledWith("Select a reloadable workspace first.");
  });

  it("a local workspace restarts its engine, waits for health and clears the reload state", async () => {
    const { native, wb, deps, store } = await setup([local("a")]);
    store.getState().setSelectedWorkspaceId("a");
    store.getState().markReloadRequired("skills", { type: "skill", name: "review" });
    expect(await wb.reloadWorkspaceEngine()).toBe(true);
    expect(native.commands()).toEqual(["engine_stop", "engine_start", ...native.commands().slice(2)]);
    expect(deps.waitForHealth).toHaveBeenCalledWith("http://127.0.0.1:4096", expect.any(String), 12_000);
    expect(store.getState().reload.pending).toBe(false);
    expect(deps.toastSuccess).toHaveBeenCalledWith("Workspace engine reloaded.");
    expect(wb.state.getState().reloadBusy).toBeNull();
  });

  it.each<[string, Partial<WorkspaceInfo>, string | null]>([
    ["a quillion remote asks its server to reload", {}, null],
    ["a remote without a base URL has no runtime", { baseUrl: "" }, "Remote workspace runtime is unavailable."],
  ])("%s", async (_n, patch, error) => {
    const { wb, deps, store } = await setup([{ ...remote("r"), ...patch, quillionToken: "tok", quillionWorkspaceId: "ws_9" }]);
    store.getState().setSelectedWorkspaceId("r");
    const requests: string[] = [];
    window.__LANTERNA_BRIDGE__!.fetch = vi.fn(async (req: NativeRequest) => {
      requests.push(`${req.method} ${new URL(req.url).pathname} ${new Headers(req.headers).get("authorization")}`);
      const body = new URL(req.url).pathname === "/workspaces" ? { items: [] } : { ok: true };
      return new Response(JSON.stringify(body), { status: 200, headers: { "content-type": "application/json" } });
    });
    expect(await wb.reloadWorkspaceEngine()).toBe(error === null);
    if (error) {
      expect(deps.toastError).toHaveBeenCalledWith(error);
      expect(requests).toEqual([]);
      return;
    }
    expect(requests).toContain("POST /workspace/ws_9/engine/reload Bearer tok");
    expect(deps.waitForHealth).toHaveBeenCalledWith("https://r.example", "Bearer tok", 12_000);
    expect(deps.toastSuccess).toHaveBeenCalledWith("Workspace engine reloaded.");
  });

  it("auto-reload settings are written into the workspace configuration", async () => {
    const { native, wb, store } = await setup([local("a")]);
    store.getState().setSelectedWorkspaceId("a");
    expect(await wb.setWorkspaceAutoReloadEnabled(false)).toBe(true);
    const write = native.calls.find(([c]) => c === "workspace_quillion_write")!;
    expect(write[1]).toMatchObject({
      workspacePath: "/w/a",
      config: { version: 1, authorizedRoots: ["/w/a"], reload: { auto: false, resume: false } },
    });
    expect(wb.state.getState().reloadSettingsById.a).toEqual({ auto: false, resume: false });
    expect(wb.reloadMode()).toBe("manual");
    await wb.setWorkspaceAutoReloadEnabled(true);
    expect(wb.reloadMode()).toBe("auto");
  });

  it("auto-reload settings refuse a remote workspace", async () => {
    const { wb, deps, store } = await setup([remote("r")]);
    store.getState().setSelectedWorkspaceId("r");
    expect(await wb.setWorkspaceAutoReloadResumeEnabled(true)).toBe(false);
    expect(deps.toastError).toHaveBeenCalledWith("Auto reload settings only apply to local desktop workspaces.");
  });
});
