import { afterEach, describe, expect, it, vi } from "vitest";
import type { DetachedHost, WorkspaceInfo, WorkspaceList } from "../native/types";
import type { SandboxProgress } from "../native/events";
import { desktopKeys } from "../core/cacheKeys";
import { createDataCache } from "../core/queries";
import { memoryKeyValue } from "../core/storage";
import { createInterfaceStore } from "../core/store/store";
import { QuillionServerError } from "../server/errors";
import { createWorkbenchController } from "./controller";
import {
  applyProgress,
  findSandboxEntry,
  newSandboxRunId,
  reachStartedHost,
  sandboxProgressStore,
  startRecord,
  type HostClient,
} from "./sandbox";

const event = (runId: string | null, over: Partial<SandboxProgress> = {}): SandboxProgress => ({
  runId,
  message: null,
  containerName: null,
  containerState: null,
  error: null,
  ...over,
});

describe("the sandbox progress record", () => {
  it("follows its own run's events: stage, de-duplicated log, error and container label", () => {
    const steps: [SandboxProgress, { stage: string; logs: number; error: string | null; container: string | null }][] = [
      [
        event("r", { message: "Starting sandbox...", containerName: "quillion-orchestrator-r" }),
        { stage: "Starting sandbox...", logs: 2, error: null, container: "quillion-orchestrator-r" },
      ],
      [
        event("other", { message: "Sandbox failed to start.", error: "boom" }),
        { stage: "Starting sandbox...", logs: 2, error: null, container: "quillion-orchestrator-r" },
      ],
      [
        event("r", { message: "Waiting for Lanterna server..." }),
        { stage: "Waiting for Lanterna server...", logs: 3, error: null, container: "quillion-orchestrator-r" },
      ],
      [
        event("r", { message: "Waiting for Lanterna server..." }),
        { stage: "Waiting for Lanterna server...", logs: 3, error: null, container: "quillion-orchestrator-r" },
      ],
      [
        event("r", { message: "Sandbox container: running", containerState: "running" }),
        { stage: "Sandbox container: running", logs: 4, error: null, container: "running" },
      ],
      [
        event("r", { error: "probe hiccup" }),
        { stage: "Sandbox container: running", logs: 4, error: "probe hiccup", container: "running" },
      ],
    ];
    let record = startRecord("recover", "r", "w1");
    expect(record).toMatchObject({ stage: "Checking Docker…", logs: ["Checking Docker…"] });
    for (const [e, want] of steps) {
      record = applyProgress(record, e);
      expect({ stage: record.stage, logs: record.logs.length, error: record.error, container: record.containerName }).toEqual(want);
    }
  });

  it("makes run ids of base-36 time and six random characters", () => {
    const id = newSandboxRunId(1_700_000_000_000, () => 0.999);
    expect(id).toBe(`sandbox-${(1_700_000_000_000).toString(36)}-zzzzzz`);
    expect(newSandboxRunId()).toMatch(/^sandbox-[0-9a-z]+-[0-9a-z]{6}$/);
  });

  it("finds the entry by id, then container, run id, base URL with path", () => {
    const w = (id: string, over: Partial<WorkspaceInfo>): WorkspaceInfo => ({
      id,
      name: id,
      path: "",
      preset: "remote",
      workspaceType: "remote",
      ...over,
    });
    const list = [
      w("a", { sandboxContainerName: "quillion-orchestrator-x" }),
      w("b", { sandboxRunId: "run-b" }),
      w("c", { baseUrl: "http://127.0.0.1:9/w/1/opencode/", directory: "/p/" }),
    ];
    const base = { baseUrl: "http://127.0.0.1:9/w/1/opencode", path: "/p" };
    expect(findSandboxEntry(list, { ...base, id: "b", containerName: "quillion-orchestrator-x" })?.id).toBe("b");
    expect(findSandboxEntry(list, { ...base, id: "gone", containerName: "quillion-orchestrator-x" })?.id).toBe("a");
    expect(findSandboxEntry(list, { ...base, runId: "run-b" })?.id).toBe("b");
    expect(findSandboxEntry(list, base)?.id).toBe("c");
    expect(findSandboxEntry(list, { baseUrl: base.baseUrl, path: "/elsewhere" })).toBeNull();
  });
});

const START: DetachedHost = {
  quillionUrl: "http://127.0.0.1:4500/",
  token: "client-t",
  ownerToken: "owner-t",
  hostToken: "host-t",
  sandboxBackend: "docker",
  sandboxRunId: "run-1",
  sandboxContainerName: "quillion-orchestrator-run-1",
};

describe("reaching a started sandbox host", () => {
  it.each<[string, HostClient, string, string | null]>([
    [
      "the worker serving the folder",
      {
        health: async () => ({ ok: true }),
        listWorkspaces: async () => ({
          items: [
            { id: "other", name: "o", opencode: { directory: "/else" } },
            { id: "ws 1", name: "mine", opencode: { directory: "/p" } },
          ],
        }),
      },
      "http://127.0.0.1:4500/w/ws%201/opencode",
      null,
    ],
    [
      "a host that rejects the token: the host's own engine path, with the reason kept",
      {
        health: async () => {
          throw new QuillionServerError({ status: 403, code: "forbidden", message: "no" });
        },
        listWorkspaces: async () => ({ items: [] }),
      },
      "http://127.0.0.1:4500/opencode",
      "Lanterna server rejected the access token.",
    ],
    [
      "a host without workers",
      { health: async () => ({ ok: true }), listWorkspaces: async () => ({ items: [] }) },
      "http://127.0.0.1:4500/opencode",
      "Lanterna server did not return a worker.",
    ],
  ])("%s", async (_name, client, baseUrl, note) => {
    const waitForHealth = vi.fn(async () => true);
    const tokens: string[] = [];
    const host = await reachStartedHost(START, "/p", {
      client: (url, token) => {
        tokens.push(`${url} ${token}`);
        return client;
      },
      waitForHealth,
    });
    expect(tokens).toEqual(["http://127.0.0.1:4500 owner-t"]);
    expect(host.baseUrl).toBe(baseUrl);
    expect(host.note).toBe(note);
    expect(waitForHealth).toHaveBeenLastCalledWith(baseUrl, "Bearer owner-t", 180_000);
  });
});

/** The native side of a sandbox flow: Docker's answer, the detached start with its events, the workspace list. */
function fakeSandboxNative(initial: WorkspaceInfo[], opts: { dockerReady?: boolean; startError?: string } = {}) {
  const state: WorkspaceList = { workspaces: [...initial] };
  const calls: [string, Record<string, unknown>][] = [];
  let emit: ((payload: unknown) => void) | null = null;
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
    calls.push([command, args]);
    const snapshot = () => structuredClone(state);
    switch (command) {
      case "sandbox_doctor":
        return opts.dockerReady === false
          ? { installed: true, daemonRunning: false, permissionOk: true, ready: false, error: "Cannot connect to the Docker daemon" }
          : { installed: true, daemonRunning: true, permissionOk: true, ready: true, error: null };
      case "orchestrator_start_detached": {
        const runId = args.runId as string;
        emit?.({ runId, stage: "init", message: "Starting sandbox...", payload: { containerName: `quillion-orchestrator-${runId}` } });
        emit?.({ runId, stage: "lanterna.healthy", message: "Lanterna server is ready.", payload: {} });
        if (opts.startError) throw opts.startError;
        return { ...START, sandboxRunId: runId, sandboxContainerName: `quillion-orchestrator-${runId}` };
      }
      case "workspace_create_remote": {
        state.workspaces.push({
          id: "sbx",
          name: "sbx",
          path: "",
          preset: "remote",
          workspaceType: "remote",
          ...(args as Partial<WorkspaceInfo>),
        });
        state.selectedId = "sbx";
        return snapshot();
      }
      case "workspace_update_remote":
        state.workspaces = state.workspaces.map((w) => (w.id === args.workspaceId ? { ...w, ...(args as Partial<WorkspaceInfo>) } : w));
        return snapshot();
      case "workspace_forget":
        state.workspaces = state.workspaces.filter((w) => w.id !== args.workspaceId);
        return snapshot();
      case "workspace_set_selected":
      case "workspace_set_runtime_active":
      case "workspace_bootstrap":
        return snapshot();
      case "sandbox_stop":
      case "sandbox_remove":
        return { ok: true, status: 0, stdout: "", stderr: "" };
      default:
        return {};
    }
  });
  window.__LANTERNA_BRIDGE__ = {
    invoke,
    fetch: vi.fn(async () => new Response("[]", { status: 200, headers: { "content-type": "application/json" } })),
    listen: vi.fn((_name: string, cb: (payload: unknown) => void) => {
      emit = cb;
      return () => {
        emit = null;
      };
    }),
    shell: vi.fn(async () => null),
  };
  return { state, calls, commands: () => calls.map(([c]) => c) };
}

async function setupSandbox(initial: WorkspaceInfo[], opts: Parameters<typeof fakeSandboxNative>[1] = {}) {
  const native = fakeSandboxNative(initial, opts);
  const queryClient = createDataCache();
  const kv = memoryKeyValue();
  const store = createInterfaceStore({ storage: kv, desktop: true, macos: false });
  const deps = {
    queryClient,
    store,
    storage: kv,
    openSession: vi.fn(),
    chooseFolder: vi.fn(async () => null as string | null),
    waitForHealth: vi.fn(async () => true),
    reachRemote: vi.fn(async () => {}),
    toastError: vi.fn(),
    toastSuccess: vi.fn(),
    desktop: () => true,
    hostClient: (): HostClient => ({
      health: async () => ({ ok: true }),
      listWorkspaces: async () => ({ items: [{ id: "w1", name: "proj", opencode: { directory: "/p" } }] }),
    }),
  };
  const wb = createWorkbenchController(deps);
  queryClient.setQueryData(desktopKeys.workspaces, structuredClone(native.state));
  return { native, wb, deps, store };
}

afterEach(() => {
  delete window.__LANTERNA_BRIDGE__;
  sandboxProgressStore.setState({ record: null });
});

describe("creating and recovering sandbox workspaces", () => {
  it("creates one: doctor, detached start, registration replacing the folder's local entry, activation", async () => {
    const local: WorkspaceInfo = { id: "loc", name: "p", path: "/p", preset: "starter", workspaceType: "local" };
    const { native, wb, deps, store } = await setupSandbox([local]);
    const created = await wb.createSandboxWorkspace({ folderPath: " /p " });

    expect(created?.id).toBe("sbx");
    expect(native.commands().slice(0, 4)).toEqual([
      "sandbox_doctor",
      "orchestrator_start_detached",
      "workspace_create_remote",
      "workspace_forget",
    ]);
    const start = native.calls[1][1] as { runId: string };
    expect(start).toMatchObject({ workspacePath: "/p", sandboxBackend: "docker" });
    expect(start.runId).toMatch(/^sandbox-/);
    expect(native.calls[2][1]).toMatchObject({
      baseUrl: "http://127.0.0.1:4500/w/w1/opencode",
      directory: "/p",
      remoteType: "quillion",
      quillionHostUrl: "http://127.0.0.1:4500",
      quillionToken: "owner-t",
      quillionClientToken: "client-t",
      quillionHostToken: "host-t",
      quillionWorkspaceId: "w1",
      sandboxBackend: "docker",
      sandboxRunId: start.runId,
      sandboxContainerName: `quillion-orchestrator-${start.runId}`,
    });
    expect(native.calls[3][1]).toEqual({ workspaceId: "loc" });
    expect(native.state.workspaces.map((w) => w.id)).toEqual(["sbx"]);
    expect(store.getState().selectedWorkspaceId).toBe("sbx");
    expect(wb.state.getState().connectionById.sbx.status).toBe("connected");
    expect(deps.openSession).toHaveBeenCalledWith(null);
    const record = sandboxProgressStore.getState().record;
    expect(record).toMatchObject({ kind: "create", done: true, failed: false, stage: "Sandbox workspace ready." });
    expect(record?.logs).toEqual([
      "Checking Docker…",
      "Starting sandbox...",
      "Lanterna server is ready.",
      "Registering sandbox workspace…",
      "Sandbox workspace ready.",
    ]);
  });

  it("stops at the doctor when Docker is not ready, registering nothing", async () => {
    const { native, wb, deps } = await setupSandbox([], { dockerReady: false });
    expect(await wb.createSandboxWorkspace({ folderPath: "/p" })).toBeNull();
    expect(native.commands()).toEqual(["sandbox_doctor"]);
    expect(deps.toastError).toHaveBeenCalledWith("Cannot connect to the Docker daemon");
    expect(sandboxProgressStore.getState().record).toMatchObject({
      stage: "Sandbox creation failed",
      failed: true,
      error: "Cannot connect to the Docker daemon",
      logs: ["Checking Docker…", "Docker not ready", "Sandbox creation failed"],
    });
  });

  const sandboxWorker: WorkspaceInfo = {
    id: "s1",
    name: "s1",
    path: "/p",
    directory: "/p",
    preset: "remote",
    workspaceType: "remote",
    remoteType: "quillion",
    baseUrl: "http://127.0.0.1:4000/w/w1/opencode",
    quillionToken: "old-owner",
    quillionClientToken: "old-client",
    quillionHostToken: "old-host",
    sandboxBackend: "docker",
    sandboxRunId: "run-keep",
    sandboxContainerName: "quillion-orchestrator-run-keep",
  };

  it("recovers a sandbox worker with its run id and tokens, updating its record and reconnecting", async () => {
    const { native, wb } = await setupSandbox([sandboxWorker]);
    expect(await wb.recoverWorkspace("s1")).toBe(true);
    expect(native.commands().slice(0, 3)).toEqual(["sandbox_doctor", "orchestrator_start_detached", "workspace_update_remote"]);
    expect(native.calls[1][1]).toEqual({
      workspacePath: "/p",
      sandboxBackend: "docker",
      runId: "run-keep",
      quillionToken: "old-client",
      quillionHostToken: "old-host",
    });
    expect(native.calls[2][1]).toMatchObject({
      workspaceId: "s1",
      baseUrl: "http://127.0.0.1:4500/w/w1/opencode",
      quillionToken: "owner-t",
    });
    expect(wb.state.getState().connectionById.s1.status).toBe("connected");
    expect(sandboxProgressStore.getState().record).toMatchObject({
      kind: "recover",
      workspaceId: "s1",
      stage: "Sandbox recovered.",
      containerName: "quillion-orchestrator-run-keep",
      failed: false,
    });
  });

  it.each<[string, WorkspaceInfo, string]>([
    [
      "a local workspace",
      { id: "s1", name: "l", path: "/l", preset: "starter", workspaceType: "local" },
      "Select a remote workspace first.",
    ],
    ["a sandbox without its folder", { ...sandboxWorker, path: "", directory: null }, "Sandbox workspace path is missing."],
  ])("refuses to recover %s", async (_name, w, message) => {
    const { native, wb, deps } = await setupSandbox([w]);
    expect(await wb.recoverWorkspace("s1")).toBe(false);
    expect(deps.toastError).toHaveBeenCalledWith(message);
    expect(native.commands()).not.toContain("orchestrator_start_detached");
  });

  it("keeps the failure in the workspace's state and the record when the restart fails", async () => {
    const { wb } = await setupSandbox([sandboxWorker], {
      startError: "Timed out waiting for Lanterna server (stage=lanterna.healthcheck)",
    });
    expect(await wb.recoverWorkspace("s1")).toBe(false);
    expect(wb.state.getState().connectionById.s1.status).toBe("error");
    expect(wb.state.getState().connectionById.s1.message).toContain("Timed out");
    expect(sandboxProgressStore.getState().record).toMatchObject({ stage: "Sandbox recovery failed", failed: true });
  });

  it("stops the container from the menu and removes it with the workspace", async () => {
    const { native, wb } = await setupSandbox([sandboxWorker]);
    expect(await wb.stopSandboxWorkspace("s1")).toBe(true);
    expect(wb.state.getState().connectionById.s1.status).toBe("error");
    expect(await wb.forgetWorkspace("s1")).toBe(true);
    expect(native.calls.filter(([c]) => c.startsWith("sandbox_"))).toEqual([
      ["sandbox_stop", { containerName: "quillion-orchestrator-run-keep" }],
      ["sandbox_remove", { containerName: "quillion-orchestrator-run-keep" }],
    ]);
    expect(native.state.workspaces).toEqual([]);
  });
});
