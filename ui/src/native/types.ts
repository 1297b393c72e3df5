export type WorkspaceType = "local" | "remote";
export type RemoteType = "opencode" | "quillion" | null;

export interface WorkspaceInfo {
  id: string;
  name: string;
  path: string;
  preset: string;
  createdAt?: number | null;
  workspaceType?: WorkspaceType;
  remoteType?: RemoteType;
  baseUrl?: string | null;
  directory?: string | null;
  displayName?: string | null;
  quillionHostUrl?: string | null;
  quillionToken?: string | null;
  quillionClientToken?: string | null;
  quillionHostToken?: string | null;
  quillionWorkspaceId?: string | null;
  quillionWorkspaceName?: string | null;
  sandboxBackend?: string | null;
  sandboxRunId?: string | null;
  sandboxContainerName?: string | null;
}

export interface WorkspaceList {
  workspaces: WorkspaceInfo[];
  selectedId?: string;
  activeId?: string;
  watchedId?: string;
}

export type EngineRuntime = "direct" | "quillion-orchestrator";

export interface EngineInfo {
  running: boolean;
  runtime?: string | null;
  baseUrl: string | null;
  projectDir?: string | null;
  hostname?: string | null;
  port?: number | null;
  opencodeUsername: string | null;
  opencodePassword: string | null;
  pid?: number | null;
  lastStdout?: string | null;
  lastStderr?: string | null;
}

export interface ServerInfo {
  running: boolean;
  remoteAccessEnabled: boolean;
  host: string | null;
  port: number | null;
  baseUrl: string | null;
  connectUrl: string | null;
  mdnsUrl: string | null;
  lanUrl: string | null;
  clientToken: string | null;
  ownerToken: string | null;
  hostToken: string | null;
  pid: number | null;
  lastStdout: string | null;
  lastStderr: string | null;
}

export interface ExecResult {
  ok: boolean;
  status: number;
  stdout?: string;
  stderr?: string;
}

export interface RemoteWorkspaceFields {
  baseUrl?: string | null;
  directory?: string | null;
  displayName?: string | null;
  remoteType?: RemoteType;
  quillionHostUrl?: string | null;
  quillionToken?: string | null;
  quillionClientToken?: string | null;
  quillionHostToken?: string | null;
  quillionWorkspaceId?: string | null;
  quillionWorkspaceName?: string | null;
  sandboxBackend?: string | null;
  sandboxRunId?: string | null;
  sandboxContainerName?: string | null;
}

export interface WorkspaceQuillionWorkspace {
  name?: string | null;
  createdAt?: number | null;
  preset?: string | null;
}

export interface WorkspaceQuillionReload {
  auto?: boolean | null;
  resume?: boolean | null;
}

export interface WorkspaceQuillionConfig {
  version: number;
  workspace: WorkspaceQuillionWorkspace | null;
  authorizedRoots: string[];
  /** Left out of the native answer when the file has no reload settings. */
  reload?: WorkspaceQuillionReload | null;
}

export interface DetachedHost {
  quillionUrl: string;
  token: string | null;
  ownerToken: string | null;
  hostToken: string | null;
  sandboxBackend: string | null;
  sandboxRunId: string | null;
  sandboxContainerName: string | null;
}

export interface SandboxDoctor {
  installed: boolean;
  daemonRunning: boolean;
  permissionOk: boolean;
  ready: boolean;
  error: string | null;
  [key: string]: unknown;
}

export interface EngineDoctor {
  found: boolean;
  inPath: boolean;
  resolvedPath: string | null;
  version: string | null;
  supportsServe: boolean;
  notes: string[];
  serveHelpStatus: number | null;
  serveHelpStdout: string | null;
  serveHelpStderr: string | null;
}

export interface BuildInfo {
  version: string;
  quillionDevMode: boolean;
  [key: string]: unknown;
}

export interface UpdaterEnvironment {
  supported: boolean;
  reason: string | null;
  executablePath: string | null;
  appBundlePath: string | null;
}
