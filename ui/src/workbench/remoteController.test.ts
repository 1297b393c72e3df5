import { afterEach, describe, expect, it, vi } from "vitest";
import type { WorkspaceInfo, WorkspaceList } from "../native/types";
import { desktopKeys } from "../core/cacheKeys";
import { createDataCache } from "../core/queries";
import { memoryKeyValue } from "../core/storage";
import { createInterfaceStore } from "../core/store/store";
import { createWorkbenchController, type WorkbenchDeps } from "./controller";
import { REMOTE_TEXT, type ResolveInput, type ResolvedWorker } from "./remote";

const saved = (over: Partial<WorkspaceInfo> = {}): WorkspaceInfo => ({
  id: "rw",
  name: "Alpha",
  path: "/srv/a",
  preset: "remote",
  workspaceType: "remote",
  remoteType: "quillion",
  baseUrl: "http://10.0.0.2:9/w/ws-a/opencode",
  directory: "/srv/a",
  quillionHostUrl: "http://10.0.0.2:9",
  quillionToken: "owner-token",
  quillionClientToken: "client-token",
  quillionWorkspaceId: "ws-a",
  ...over,
});

const worker = (host: string, id = "ws-a"): ResolvedWorker => ({
  hostUrl: host,
  workspace: { id, name: "Alpha", directory: "/srv/a" },
  engineBaseUrl: `${host}/w/${id}/opencode/`,
  directory: "/srv/a",
  auth: "Bearer t",
});

/** The native side's workspace list with the remote commands applied as the real ones would. */
function fakeNative(workspaces: WorkspaceInfo[]) {
  const state: WorkspaceList = { workspaces: [...workspaces] };
  const calls: [string, Record<string, unknown>][] = [];
  const snapshot = () => structuredClone(state);
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
    calls.push([command, args]);
    const id = args.workspaceId as string;
    switch (command) {
      case "workspace_bootstrap":
        return snapshot();
      case "workspace_set_selected":
        state.selectedId = id;
        return snapshot();
      case "workspace_set_runtime_active":
        state.activeId = id;
        return snapshot();
      case "engine_info":
      case "quillion_server_info":
      case "app_build_info":
        return { running: false };
      case "workspace_create_remote": {
        const entry = {
          ...(args as unknown as WorkspaceInfo),
          id: "new-remote",
          name: String(args.quillionWorkspaceName),
          path: "",
          workspaceType: "remote" as const,
        };
        state.workspaces.push(entry);
        state.selectedId = entry.id;
        return snapshot();
      }
      case "workspace_update_remote": {
        const given = Object.fromEntries(Object.entries(args).filter(([k, v]) => k !== "workspaceId" && v !== null));
        state.workspaces = state.workspaces.map((w) => (w.id === id ? { ...w, ...given } : w));
        return snapshot();
      }
      default:
        throw `unexpected ${command}`;
    }
  });
  window.__LANTERNA_BRIDGE__ = {
    invoke,
    fetch: vi.fn(async () => new Response("[]")),
    listen: vi.fn(() => () => {}),
    shell: vi.fn(async () => null),
  };
  return { state, calls };
}

async function setup(workspaces: WorkspaceInfo[], resolveWorker: (input: ResolveInput) => Promise<ResolvedWorker>) {
  const native = fakeNative(workspaces);
  const queryClient = createDataCache();
  const store = createInterfaceStore({ storage: memoryKeyValue(), desktop: true, macos: false });
  const deps = {
    queryClient,
    store,
    storage: memoryKeyValue(),
    openSession: vi.fn(),
    chooseFolder: vi.fn(async () => null as string | null),
    waitForHealth: vi.fn(async () => ({ healthy: true })),
    reachRemote: vi.fn(async () => {}),
    resolveWorker: vi.fn(resolveWorker),
    toastError: vi.fn(),
    toastSuccess: vi.fn(),
    desktop: () => true,
  } satisfies WorkbenchDeps;
  const wb = createWorkbenchController(deps);
  await queryClient.fetchQuery({ queryKey: desktopKeys.workspaces, queryFn: async () => structuredClone(native.state) });
  native.calls.length = 0;
  return { native, store, deps, wb };
}

afterEach(() => {
  delete window.__LANTERNA_BRIDGE__;
});

describe("connecting a new remote worker", () => {
  it("registers what the host answered, activates it, remembers the server start and opens the sessions", async () => {
    const { native, wb, store, deps } = await setup([], async () => worker("http://10.0.0.2:9"));
    const created = await wb.createRemoteWorkspace({ quillionHostUrl: "10.0.0.2:9", quillionToken: " tok ", displayName: "  " });
    const create = native.calls.find(([c]) => c === "workspace_create_remote")![1];
    expect(create).toMatchObject({
      baseUrl: "http://10.0.0.2:9/w/ws-a/opencode",
      directory: "/srv/a",
      displayName: null,
      remoteType: "quillion",
      quillionHostUrl: "http://10.0.0.2:9",
      quillionToken: "tok",
      quillionWorkspaceId: "ws-a",
      quillionWorkspaceName: "Alpha",
    });
    expect(deps.waitForHealth).toHaveBeenCalledWith("http://10.0.0.2:9/w/ws-a/opencode/", "Bearer t", 12_000);
    expect(created?.id).toBe("new-remote");
    expect(store.getState().selectedWorkspaceId).toBe("new-remote");
    expect(store.getState().startupPreference).toBe("server");
    expect(wb.state.getState().connectionById["new-remote"]?.status).toBe("connected");
    expect(deps.openSession).toHaveBeenCalledWith(null);
  });

  it("a refused token is shown, re-raised, and nothing is registered", async () => {
    const { native, wb, deps } = await setup([], async () => {
      throw new Error(REMOTE_TEXT.rejected);
    });
    await expect(wb.createRemoteWorkspace({ quillionHostUrl: "h", quillionToken: "bad" })).rejects.toThrow(REMOTE_TEXT.rejected);
    expect(deps.toastError).toHaveBeenCalledWith(REMOTE_TEXT.rejected);
    expect(native.calls.map(([c]) => c)).not.toContain("workspace_create_remote");
  });
});

describe("recovering a remote workspace", () => {
  it("a quillion worker is resolved again with its saved client token, updated without touching tokens, and reconnected", async () => {
    let input: ResolveInput | null = null;
    const { native, wb, store } = await setup([saved()], async (i) => {
      input = i;
      return worker("http://10.0.0.3:9");
    });
    store.getState().setSelectedWorkspaceId("rw");
    expect(await wb.recoverWorkspace("rw")).toBe(true);
    expect(input).toEqual({ hostUrl: "http://10.0.0.2:9", token: "client-token", workspaceId: "ws-a", directoryHint: "/srv/a" });
    const update = native.calls.find(([c]) => c === "workspace_update_remote")![1];
    expect(update).toMatchObject({ workspaceId: "rw", baseUrl: "http://10.0.0.3:9/w/ws-a/opencode", quillionHostUrl: "http://10.0.0.3:9" });
    for (const token of ["quillionToken", "quillionClientToken", "quillionHostToken"]) expect(update[token]).toBeNull();
    // Selected: it was activated again on the new address.
    expect(native.calls.map(([c]) => c)).toContain("workspace_set_runtime_active");
    expect(native.state.workspaces[0]).toMatchObject({ quillionToken: "owner-token", quillionClientToken: "client-token" });
    expect(wb.state.getState().connectionById.rw?.status).toBe("connected");
  });

  it("an unreachable host leaves the workspace in error with the reason, and its record unchanged", async () => {
    const { native, wb, deps } = await setup([saved()], async () => {
      throw new Error("Request timed out.");
    });
    expect(await wb.recoverWorkspace("rw")).toBe(false);
    expect(wb.state.getState().connectionById.rw).toMatchObject({ status: "error", message: "Request timed out." });
    expect(deps.toastError).toHaveBeenCalledWith("Request timed out.");
    expect(native.calls.map(([c]) => c)).not.toContain("workspace_update_remote");
  });

  it("an engine remote is only tested; a local workspace is refused", async () => {
    const { wb, deps } = await setup(
      [saved({ id: "oc", remoteType: "opencode" }), { id: "loc", name: "loc", path: "/l", preset: "starter", workspaceType: "local" }],
      async () => worker("http://x"),
    );
    expect(await wb.recoverWorkspace("oc")).toBe(true);
    expect(deps.reachRemote).toHaveBeenCalled();
    expect(deps.resolveWorker).not.toHaveBeenCalled();
    expect(await wb.recoverWorkspace("loc")).toBe(false);
    expect(deps.toastError).toHaveBeenCalledWith(REMOTE_TEXT.selectRemote);
  });

  it("the editor's new token is stored; a blank one keeps the saved token", async () => {
    const { native, wb } = await setup([saved()], async () => worker("http://10.0.0.2:9"));
    await wb.updateRemoteConnection("rw", {
      quillionHostUrl: "http://10.0.0.2:9/w/ws-a",
      quillionToken: "",
      directory: "",
      displayName: "",
    });
    expect(native.calls.filter(([c]) => c === "workspace_update_remote")[0][1].quillionToken).toBeNull();
    await wb.updateRemoteConnection("rw", {
      quillionHostUrl: "http://10.0.0.2:9",
      quillionToken: "fresh",
      directory: "",
      displayName: "Box",
    });
    expect(native.calls.filter(([c]) => c === "workspace_update_remote")[1][1]).toMatchObject({
      quillionToken: "fresh",
      displayName: "Box",
    });
  });
});
