import { isDesktop } from "../bridge/install";
import { invokeNative } from "./invoke";
import type {
  BuildInfo,
  DetachedHost,
  EngineDoctor,
  EngineInfo,
  EngineRuntime,
  ExecResult,
  RemoteType,
  RemoteWorkspaceFields,
  SandboxDoctor,
  ServerInfo,
  UpdaterEnvironment,
  WorkspaceInfo,
  WorkspaceList,
  WorkspaceQuillionConfig,
} from "./types";

// Each wrapper checks desktop mode on every call; outside the desktop it answers a fixed
// substitute so the same interface runs in a plain browser.

const REMOTE_FIELDS = [
  "baseUrl",
  "directory",
  "displayName",
  "remoteType",
  "quillionHostUrl",
  "quillionToken",
  "quillionClientToken",
  "quillionHostToken",
  "quillionWorkspaceId",
  "quillionWorkspaceName",
  "sandboxBackend",
  "sandboxRunId",
  "sandboxContainerName",
] as const;

function remoteArgs(input: RemoteWorkspaceFields): Record<string, unknown> {
  const args: Record<string, unknown> = {};
  for (const key of REMOTE_FIELDS) args[key] = input[key] ?? null;
  return args;
}

function engineRecord(runtime: string, projectDir: string | null = null): EngineInfo {
  return {
    running: false,
    runtime,
    baseUrl: null,
    projectDir,
    hostname: null,
    port: null,
    opencodeUsername: null,
    opencodePassword: null,
    pid: null,
    lastStdout: null,
    lastStderr: null,
  };
}

function serverRecord(remoteAccessEnabled = false): ServerInfo {
  return {
    running: false,
    remoteAccessEnabled,
    host: null,
    port: null,
    baseUrl: null,
    connectUrl: null,
    mdnsUrl: null,
    lanUrl: null,
    clientToken: null,
    ownerToken: null,
    hostToken: null,
    pid: null,
    lastStdout: null,
    lastStderr: null,
  };
}

const unavailable = (stderr: string): ExecResult => ({ ok: false, status: 1, stderr });

/** An engine configuration file as the engine would find it: its path, and its text when it exists. */
export interface OpencodeConfigFile {
  path: string;
  exists: boolean;
  content: string | null;
}

export async function readOpencodeConfig(scope: "project" | "global", projectDir: string): Promise<OpencodeConfigFile> {
  if (!isDesktop()) return { path: "", exists: false, content: null };
  return invokeNative("read_opencode_config", { scope, projectDir });
}

export async function workspaceBootstrap(): Promise<WorkspaceList> {
  if (!isDesktop()) return { workspaces: [] };
  return invokeNative("workspace_bootstrap");
}

export async function workspaceSetSelected(workspaceId: string): Promise<WorkspaceList> {
  if (!isDesktop()) return { selectedId: workspaceId, workspaces: [] };
  return invokeNative("workspace_set_selected", { workspaceId });
}

export async function workspaceSetRuntimeActive(workspaceId: string | null): Promise<WorkspaceList> {
  const id = workspaceId ?? "";
  if (!isDesktop()) return { selectedId: id, activeId: id, workspaces: [] };
  return invokeNative("workspace_set_runtime_active", { workspaceId: id });
}

export interface CreateWorkspaceInput {
  folderPath: string;
  name: string;
  /** "starter" when not given. */
  preset?: string | null;
}

export async function workspaceCreate(input: CreateWorkspaceInput): Promise<WorkspaceList> {
  if (!isDesktop()) {
    const entry: WorkspaceInfo = {
      id: "mock-workspace",
      name: input.name,
      path: input.folderPath,
      preset: input.preset ?? "starter",
      createdAt: Date.now(),
      workspaceType: "local",
      remoteType: null,
    };
    return { selectedId: entry.id, workspaces: [entry] };
  }
  // The native side takes the preset as a required string (an empty one means "starter").
  return invokeNative("workspace_create", {
    folderPath: input.folderPath,
    name: input.name,
    preset: input.preset ?? "starter",
  });
}

/** A new remote entry needs its base URL; every other member is optional. */
export type CreateRemoteWorkspaceInput = RemoteWorkspaceFields & { baseUrl: string };

export async function workspaceCreateRemote(input: CreateRemoteWorkspaceInput): Promise<WorkspaceList> {
  if (!isDesktop()) {
    const remoteType: RemoteType = input.remoteType ?? "quillion";
    const entry: WorkspaceInfo = {
      ...(remoteArgs(input) as RemoteWorkspaceFields),
      id: "mock-remote-workspace",
      name: input.displayName ?? input.quillionWorkspaceName ?? input.baseUrl,
      path: input.directory ?? "",
      preset: "remote",
      createdAt: Date.now(),
      workspaceType: "remote",
      remoteType,
    };
    return { selectedId: entry.id, workspaces: [entry] };
  }
  return invokeNative("workspace_create_remote", { ...remoteArgs(input), baseUrl: input.baseUrl });
}

export async function workspaceUpdateRemote(workspaceId: string, input: RemoteWorkspaceFields): Promise<WorkspaceList> {
  if (!isDesktop()) return { workspaces: [] };
  return invokeNative("workspace_update_remote", { workspaceId, ...remoteArgs(input) });
}

export async function workspaceUpdateDisplayName(workspaceId: string, displayName: string | null): Promise<WorkspaceList> {
  if (!isDesktop()) return { workspaces: [] };
  return invokeNative("workspace_update_display_name", { workspaceId, displayName });
}

export async function workspaceForget(workspaceId: string): Promise<WorkspaceList> {
  if (!isDesktop()) return { workspaces: [] };
  return invokeNative("workspace_forget", { workspaceId });
}

export interface ExportConfigResult {
  outputPath: string;
  included: number;
  excluded: unknown[];
}

export async function workspaceExportConfig(workspaceId: string, outputPath: string): Promise<ExportConfigResult> {
  if (!isDesktop()) return { outputPath, included: 0, excluded: [] };
  return invokeNative("workspace_export_config", { workspaceId, outputPath });
}

export async function workspaceImportConfig(input: {
  archivePath: string;
  targetDir: string;
  name?: string | null;
}): Promise<WorkspaceList> {
  if (!isDesktop()) return { workspaces: [] };
  return invokeNative("workspace_import_config", {
    archivePath: input.archivePath,
    targetDir: input.targetDir,
    name: input.name ?? null,
  });
}

export async function workspaceQuillionRead(workspacePath: string): Promise<WorkspaceQuillionConfig> {
  if (!isDesktop()) {
    const path = workspacePath.trim();
    return { version: 1, workspace: null, authorizedRoots: path ? [path] : [], reload: null };
  }
  return invokeNative("workspace_quillion_read", { workspacePath });
}

export async function workspaceQuillionWrite(workspacePath: string, config: WorkspaceQuillionConfig): Promise<ExecResult> {
  if (!isDesktop()) return unavailable("Local workspace config writes are only available in the desktop runtime.");
  return invokeNative("workspace_quillion_write", { workspacePath, config });
}

export async function orchestratorStartDetached(input: {
  workspacePath: string;
  sandboxBackend?: string | null;
  runId?: string | null;
  quillionToken?: string | null;
  quillionHostToken?: string | null;
}): Promise<DetachedHost> {
  if (!isDesktop()) throw new Error("Detached sandbox startup is only available in the desktop runtime.");
  return invokeNative("orchestrator_start_detached", {
    workspacePath: input.workspacePath,
    sandboxBackend: input.sandboxBackend ?? null,
    runId: input.runId ?? null,
    quillionToken: input.quillionToken ?? null,
    quillionHostToken: input.quillionHostToken ?? null,
  });
}

export async function sandboxDoctor(): Promise<SandboxDoctor> {
  if (!isDesktop()) {
    return {
      installed: false,
      daemonRunning: false,
      permissionOk: false,
      ready: false,
      error: "Sandbox Docker checks are only available in the desktop runtime.",
    };
  }
  return invokeNative("sandbox_doctor");
}

export async function sandboxStop(containerName: string): Promise<ExecResult> {
  if (!isDesktop()) return unavailable("Sandbox stop is only available in the desktop runtime.");
  return invokeNative("sandbox_stop", { containerName });
}

export async function sandboxRemove(containerName: string): Promise<ExecResult> {
  if (!isDesktop()) return unavailable("Sandbox removal is only available in the desktop runtime.");
  return invokeNative("sandbox_remove", { containerName });
}

export interface CleanupResult {
  candidates: string[];
  removed: string[];
  errors: string[];
}

export async function sandboxCleanupQuillionContainers(): Promise<CleanupResult> {
  if (!isDesktop()) {
    return { candidates: [], removed: [], errors: ["Docker cleanup is only available in the desktop runtime."] };
  }
  return invokeNative("sandbox_cleanup_quillion_containers");
}

export async function sandboxDebugProbe(): Promise<unknown> {
  if (!isDesktop()) throw new Error("Sandbox probe is only available in the desktop runtime.");
  return invokeNative("sandbox_debug_probe");
}

export interface EngineStartInput {
  projectDir: string;
  preferSidecar?: boolean | null;
  runtime?: EngineRuntime | null;
  workspacePaths?: string[] | null;
  opencodeBinPath?: string | null;
  opencodeEnableExa?: boolean | null;
  quillionRemoteAccess?: boolean | null;
}

export async function engineStart(input: EngineStartInput): Promise<EngineInfo> {
  if (!isDesktop()) return engineRecord(input.runtime ?? "direct", input.projectDir);
  return invokeNative("engine_start", {
    projectDir: input.projectDir,
    preferSidecar: input.preferSidecar ?? null,
    runtime: input.runtime ?? null,
    workspacePaths: input.workspacePaths ?? null,
    opencodeBinPath: input.opencodeBinPath ?? null,
    opencodeEnableExa: input.opencodeEnableExa ?? null,
    quillionRemoteAccess: input.quillionRemoteAccess ?? null,
  });
}

export async function engineStop(): Promise<EngineInfo> {
  if (!isDesktop()) return engineRecord("direct");
  return invokeNative("engine_stop");
}

export async function engineInfo(): Promise<EngineInfo> {
  if (!isDesktop()) return engineRecord("direct");
  return invokeNative("engine_info");
}

export async function engineDoctor(
  input: {
    preferSidecar?: boolean | null;
    opencodeBinPath?: string | null;
  } = {},
): Promise<EngineDoctor> {
  if (!isDesktop()) {
    return {
      found: false,
      inPath: false,
      resolvedPath: null,
      version: null,
      supportsServe: false,
      notes: ["Engine doctor is only available in the desktop runtime."],
      serveHelpStatus: null,
      serveHelpStdout: null,
      serveHelpStderr: null,
    };
  }
  return invokeNative("engine_doctor", {
    preferSidecar: input.preferSidecar ?? null,
    opencodeBinPath: input.opencodeBinPath ?? null,
  });
}

export async function engineInstall(): Promise<ExecResult> {
  if (!isDesktop()) return unavailable("Engine install is only available in the desktop runtime.");
  return invokeNative("engine_install");
}

export interface CacheResetResult {
  removed: string[];
  missing: string[];
  errors: string[];
}

export async function resetOpencodeCache(): Promise<CacheResetResult> {
  if (!isDesktop()) {
    return { removed: [], missing: [], errors: ["Cache repair is only available in the desktop runtime."] };
  }
  return invokeNative("reset_opencode_cache");
}

export async function appBuildInfo(): Promise<BuildInfo> {
  if (!isDesktop()) return { version: "0.11.199", quillionDevMode: false };
  return invokeNative("app_build_info");
}

export async function nukeQuillionAndOpencodeConfigAndExit(): Promise<void> {
  if (!isDesktop()) return;
  await invokeNative("nuke_quillion_and_opencode_config_and_exit");
}

export async function updaterEnvironment(): Promise<UpdaterEnvironment> {
  if (!isDesktop()) {
    return {
      supported: false,
      reason: "Desktop updater is unavailable in the web preview.",
      executablePath: null,
      appBundlePath: null,
    };
  }
  return invokeNative("updater_environment");
}

export async function quillionServerInfo(): Promise<ServerInfo> {
  if (!isDesktop()) return serverRecord();
  return invokeNative("quillion_server_info");
}

export async function quillionServerRestart(remoteAccessEnabled?: boolean | null): Promise<ServerInfo> {
  if (!isDesktop()) return serverRecord(remoteAccessEnabled ?? false);
  return invokeNative("quillion_server_restart", { remoteAccessEnabled: remoteAccessEnabled ?? null });
}
