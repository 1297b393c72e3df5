import { afterEach, describe, expect, it, vi } from "vitest";
import type { LanternaBridge } from "../bridge/types";
import * as c from "./commands";
import { chooseFile, chooseFolder, chooseSavePath, revealPath } from "./shell";

afterEach(() => {
  delete window.__LANTERNA_BRIDGE__;
});

const nulls = (keys: string[]) => Object.fromEntries(keys.map((k) => [k, null]));
const engineNulls = nulls(["baseUrl", "hostname", "port", "opencodeUsername", "opencodePassword", "pid", "lastStdout", "lastStderr"]);
const serverNulls = nulls([
  "host",
  "port",
  "baseUrl",
  "connectUrl",
  "mdnsUrl",
  "lanUrl",
  "clientToken",
  "ownerToken",
  "hostToken",
  "pid",
  "lastStdout",
  "lastStderr",
]);

describe("web preview answers", () => {
  it.each<[string, () => Promise<unknown>, unknown]>([
    ["workspace_bootstrap", () => c.workspaceBootstrap(), { workspaces: [] }],
    ["workspace_set_selected", () => c.workspaceSetSelected("ws_1"), { selectedId: "ws_1", workspaces: [] }],
    ["workspace_set_runtime_active", () => c.workspaceSetRuntimeActive("ws_1"), { selectedId: "ws_1", activeId: "ws_1", workspaces: [] }],
    ["workspace_update_remote", () => c.workspaceUpdateRemote("ws_1", {}), { workspaces: [] }],
    ["workspace_update_display_name", () => c.workspaceUpdateDisplayName("ws_1", "x"), { workspaces: [] }],
    ["workspace_forget", () => c.workspaceForget("ws_1"), { workspaces: [] }],
    [
      "workspace_export_config",
      () => c.workspaceExportConfig("ws_1", "/tmp/a.zip"),
      { outputPath: "/tmp/a.zip", included: 0, excluded: [] },
    ],
    ["workspace_import_config", () => c.workspaceImportConfig({ archivePath: "/a.zip", targetDir: "/t" }), { workspaces: [] }],
    [
      "workspace_quillion_read",
      () => c.workspaceQuillionRead("  /p  "),
      { version: 1, workspace: null, authorizedRoots: ["/p"], reload: null },
    ],
    [
      "workspace_quillion_read (empty path)",
      () => c.workspaceQuillionRead("  "),
      { version: 1, workspace: null, authorizedRoots: [], reload: null },
    ],
    [
      "workspace_quillion_write",
      () => c.workspaceQuillionWrite("/p", { version: 1, workspace: null, authorizedRoots: [] }),
      { ok: false, status: 1, stderr: "Local workspace config writes are only available in the desktop runtime." },
    ],
    [
      "sandbox_doctor",
      () => c.sandboxDoctor(),
      {
        installed: false,
        daemonRunning: false,
        permissionOk: false,
        ready: false,
        error: "Sandbox Docker checks are only available in the desktop runtime.",
      },
    ],
    [
      "sandbox_stop",
      () => c.sandboxStop("box"),
      { ok: false, status: 1, stderr: "Sandbox stop is only available in the desktop runtime." },
    ],
    [
      "sandbox_remove",
      () => c.sandboxRemove("box"),
      { ok: false, status: 1, stderr: "Sandbox removal is only available in the desktop runtime." },
    ],
    [
      "sandbox_cleanup_quillion_containers",
      () => c.sandboxCleanupQuillionContainers(),
      { candidates: [], removed: [], errors: ["Docker cleanup is only available in the desktop runtime."] },
    ],
    [
      "engine_start",
      () => c.engineStart({ projectDir: "/p", runtime: "quillion-orchestrator" }),
      { running: false, runtime: "quillion-orchestrator", projectDir: "/p", ...engineNulls },
    ],
    [
      "engine_start (no runtime)",
      () => c.engineStart({ projectDir: "/p" }),
      { running: false, runtime: "direct", projectDir: "/p", ...engineNulls },
    ],
    ["engine_stop", () => c.engineStop(), { running: false, runtime: "direct", projectDir: null, ...engineNulls }],
    ["engine_info", () => c.engineInfo(), { running: false, runtime: "direct", projectDir: null, ...engineNulls }],
    [
      "engine_doctor",
      () => c.engineDoctor(),
      {
        found: false,
        inPath: false,
        supportsServe: false,
        notes: ["Engine doctor is only available in the desktop runtime."],
        resolvedPath: null,
        version: null,
        serveHelpStatus: null,
        serveHelpStdout: null,
        serveHelpStderr: null,
      },
    ],
    [
      "engine_install",
      () => c.engineInstall(),
      { ok: false, status: 1, stderr: "Engine install is only available in the desktop runtime." },
    ],
    [
      "reset_opencode_cache",
      () => c.resetOpencodeCache(),
      { removed: [], missing: [], errors: ["Cache repair is only available in the desktop runtime."] },
    ],
    ["app_build_info", () => c.appBuildInfo(), { version: "0.11.199", quillionDevMode: false }],
    ["nuke_quillion_and_opencode_config_and_exit", () => c.nukeQuillionAndOpencodeConfigAndExit(), undefined],
    [
      "updater_environment",
      () => c.updaterEnvironment(),
      { supported: false, reason: "Desktop updater is unavailable in the web preview.", executablePath: null, appBundlePath: null },
    ],
    ["quillion_server_info", () => c.quillionServerInfo(), { running: false, remoteAccessEnabled: false, ...serverNulls }],
    ["quillion_server_restart", () => c.quillionServerRestart(true), { running: false, remoteAccessEnabled: true, ...serverNulls }],
    [
      "quillion_server_restart (not given)",
      () => c.quillionServerRestart(),
      { running: false, remoteAccessEnabled: false, ...serverNulls },
    ],
    ["dialog: folder", () => chooseFolder({ title: "x" }), null],
    ["dialog: file", () => chooseFile(), null],
    ["dialog: save", () => chooseSavePath(), null],
  ])("%s", async (_name, call, expected) => {
    expect(await call()).toEqual(expected);
  });

  it.each<[string, () => Promise<unknown>, string]>([
    [
      "orchestrator_start_detached",
      () => c.orchestratorStartDetached({ workspacePath: "/p" }),
      "Detached sandbox startup is only available in the desktop runtime.",
    ],
    ["sandbox_debug_probe", () => c.sandboxDebugProbe(), "Sandbox probe is only available in the desktop runtime."],
    ["reveal", () => revealPath("/tmp/x"), "Reveal is only available in the desktop runtime."],
  ])("%s fails", async (_n, call, message) => {
    await expect(call()).rejects.toThrow(message);
  });

  it("creating a local workspace yields the single entry mock-workspace", async () => {
    const state = await c.workspaceCreate({ folderPath: "/home/me/p", name: "p" });
    expect(state.workspaces).toHaveLength(1);
    expect(state.workspaces[0]).toMatchObject({ id: "mock-workspace", path: "/home/me/p", workspaceType: "local" });
  });

  it.each([
    [undefined, "quillion"],
    ["opencode" as const, "opencode"],
  ])("creating a remote workspace (remoteType %s)", async (remoteType, expected) => {
    const state = await c.workspaceCreateRemote({ baseUrl: "https://h", remoteType });
    expect(state.workspaces).toEqual([
      expect.objectContaining({ id: "mock-remote-workspace", preset: "remote", remoteType: expected, workspaceType: "remote" }),
    ]);
  });
});

describe("desktop mode", () => {
  function install(invoke: LanternaBridge["invoke"], shell: LanternaBridge["shell"] = vi.fn()) {
    window.__LANTERNA_BRIDGE__ = { invoke, shell, listen: vi.fn(), fetch: vi.fn() };
  }

  it("sends every optional member, as null when not given", async () => {
    const invoke = vi.fn<LanternaBridge["invoke"]>().mockResolvedValue({ running: true });
    install(invoke);
    await c.engineStart({ projectDir: "/p", preferSidecar: true });
    expect(invoke).toHaveBeenCalledWith("engine_start", {
      projectDir: "/p",
      preferSidecar: true,
      runtime: null,
      workspacePaths: null,
      opencodeBinPath: null,
      opencodeEnableExa: null,
      quillionRemoteAccess: null,
    });
    await c.workspaceUpdateRemote("ws_1", { baseUrl: "https://h" });
    const args = invoke.mock.calls[1][1];
    expect(Object.keys(args)).toHaveLength(14);
    expect(args).toMatchObject({ workspaceId: "ws_1", baseUrl: "https://h", sandboxContainerName: null });
  });

  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    [
      "preset defaults to starter",
      () => c.workspaceCreate({ folderPath: "/p", name: "p" }),
      "workspace_create",
      { folderPath: "/p", name: "p", preset: "starter" },
    ],
    [
      "preset as given",
      () => c.workspaceCreate({ folderPath: "/p", name: "p", preset: "automation" }),
      "workspace_create",
      { folderPath: "/p", name: "p", preset: "automation" },
    ],
    [
      "remote base URL as a string",
      () => c.workspaceCreateRemote({ baseUrl: "https://h" }),
      "workspace_create_remote",
      { baseUrl: "https://h", directory: null },
    ],
  ])("required strings are never sent as null: %s", async (_n, call, command, expected) => {
    const invoke = vi.fn<LanternaBridge["invoke"]>().mockResolvedValue({ workspaces: [] });
    install(invoke);
    await call();
    expect(invoke).toHaveBeenCalledWith(command, expect.objectContaining(expected));
  });

  it("a native error string becomes an Error with the same text", async () => {
    install(vi.fn().mockRejectedValue("Workspace not found: ws_9"));
    await expect(c.workspaceForget("ws_9")).rejects.toThrow("Workspace not found: ws_9");
  });

  it("desktop mode is checked on every call", async () => {
    install(vi.fn().mockResolvedValue({ version: "1.2.3", quillionDevMode: true }));
    expect((await c.appBuildInfo()).version).toBe("1.2.3");
    delete window.__LANTERNA_BRIDGE__;
    expect((await c.appBuildInfo()).version).toBe("0.11.199");
  });

  it.each([["empty path", "   ", "Path is required."]])("reveal: %s fails in either mode", async (_n, path, message) => {
    await expect(revealPath(path)).rejects.toThrow(message);
    install(vi.fn());
    await expect(revealPath(path)).rejects.toThrow(message);
  });

  it("reveal trims the path and falls back to opening it", async () => {
    const shell = vi.fn(async (service: string) => {
      if (service === "opener.reveal") throw "no file manager";
      return null;
    });
    install(vi.fn(), shell);
    await revealPath("  /home/me/x  ");
    expect(shell.mock.calls).toEqual([
      ["opener.reveal", { path: "/home/me/x" }],
      ["opener.open_path", { path: "/home/me/x" }],
    ]);
  });
});
