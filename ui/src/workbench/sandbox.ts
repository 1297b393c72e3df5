// Sandbox workers: a workspace served by a detached host inside a Docker container. Creating one and recovering
// one share the sequence doctor → detached start (with its progress events) → resolving the new host → the
// workspace record; both keep a progress record the sidebar shows while they run.
import { createStore, type StoreApi } from "zustand/vanilla";
import { errorText } from "../core/errorText";
import type { SandboxProgress } from "../native/events";
import type { DetachedHost, SandboxDoctor, WorkspaceInfo } from "../native/types";
import { QuillionServerError } from "../server/errors";
import type { ServerHealth, ServerWorkspace, ServerWorkspaceList } from "../server/types";
import { buildWorkerUrl, normalizeHostUrl } from "../server/workerUrl";

export const SANDBOX_HEALTH_TIMEOUT_MS = 180_000;

export const SANDBOX_TEXT = {
  checking: "Checking Docker…",
  notReady: "Docker not ready",
  dockerRequired: "Docker is required for sandboxes. Install Docker Desktop, start it, then retry.",
  registering: "Registering sandbox workspace…",
  created: "Sandbox workspace ready.",
  createFailed: "Sandbox creation failed",
  recovered: "Sandbox recovered.",
  recoveryFailed: "Sandbox recovery failed",
  desktopOnlyRecovery: "Sandbox recovery is only available in the desktop runtime.",
  desktopOnlyCreate: "Sandbox workspaces are only available in the desktop runtime.",
  pathMissing: "Sandbox workspace path is missing.",
  notFoundAfterRestart: "Sandbox worker restarted, but Lanterna could not reconnect it.",
  notFoundAfterCreate: "Sandbox worker started, but Lanterna could not find its workspace entry.",
  folderRequired: "Choose a folder for the sandbox workspace.",
} as const;

export interface SandboxProgressRecord {
  kind: "create" | "recover";
  runId: string;
  /** The workspace being recovered; null while one is created. */
  workspaceId: string | null;
  stage: string;
  logs: string[];
  error: string | null;
  containerName: string | null;
  /** Ended, successfully or not. */
  done: boolean;
  failed: boolean;
}

export const sandboxProgressStore: StoreApi<{ record: SandboxProgressRecord | null }> = createStore(() => ({
  record: null as SandboxProgressRecord | null,
}));

export function startRecord(kind: SandboxProgressRecord["kind"], runId: string, workspaceId: string | null): SandboxProgressRecord {
  return {
    kind,
    runId,
    workspaceId,
    stage: SANDBOX_TEXT.checking,
    logs: [SANDBOX_TEXT.checking],
    error: null,
    containerName: null,
    done: false,
    failed: false,
  };
}

/** A stage of the flow itself: shown and logged unless it repeats the last line. */
export function withStage(record: SandboxProgressRecord, stage: string): SandboxProgressRecord {
  const logs = record.logs.at(-1) === stage ? record.logs : [...record.logs, stage];
  return { ...record, stage, logs };
}

/** One progress event of the native start; events of other runs change nothing. */
export function applyProgress(record: SandboxProgressRecord, event: SandboxProgress): SandboxProgressRecord {
  if (event.runId !== record.runId) return record;
  let next = event.message ? withStage(record, event.message) : record;
  if (event.error) next = { ...next, error: event.error };
  const container = event.containerName ?? event.containerState;
  if (container) next = { ...next, containerName: container };
  return next;
}

export function finishRecord(record: SandboxProgressRecord, stage: string, error: string | null): SandboxProgressRecord {
  const next = withStage(record, stage);
  return { ...next, done: true, failed: error !== null, error: error ?? next.error };
}

/** "sandbox-" + milliseconds in base 36 + "-" + six random base-36 characters. */
export function newSandboxRunId(now: number = Date.now(), random: () => number = Math.random): string {
  let suffix = "";
  for (let i = 0; i < 6; i++) suffix += Math.floor(random() * 36).toString(36);
  return `sandbox-${now.toString(36)}-${suffix}`;
}

export function doctorFailure(doctor: SandboxDoctor): string | null {
  if (doctor.ready) return null;
  return doctor.error?.trim() || SANDBOX_TEXT.dockerRequired;
}

/** The server calls the host resolution needs; QuillionServerClient has them. */
export interface HostClient {
  health(): Promise<ServerHealth>;
  listWorkspaces(): Promise<ServerWorkspaceList>;
}

export interface ResolvedHost {
  hostUrl: string;
  workspace: ServerWorkspace | null;
  baseUrl: string;
  directory: string | null;
  auth: string;
  /** Why the worker could not be resolved when the engine was reached at the host's own engine path instead. */
  note: string | null;
}

const samePath = (a: string | null | undefined, b: string | null | undefined) =>
  !!a && !!b && a.replace(/\/+$/, "") === b.replace(/\/+$/, "");

/** The worker on a freshly started host: the one serving `path`, else the first. */
export async function resolveWorker(hostUrl: string, token: string, path: string, client: HostClient): Promise<ResolvedHost> {
  let health: ServerHealth;
  try {
    health = await client.health();
  } catch (error) {
    if (error instanceof QuillionServerError && (error.status === 401 || error.status === 403))
      throw new Error("Lanterna server rejected the access token.", { cause: error });
    throw new Error(errorText(error) || "Unable to reach the Lanterna server.", { cause: error });
  }
  if (!health?.ok) throw new Error("Lanterna server health check failed.");
  const items = (await client.listWorkspaces()).items ?? [];
  const match = items.find((i) => samePath(i.opencode?.directory ?? i.directory, path)) ?? items[0];
  if (!match) throw new Error("Lanterna server did not return a worker.");
  return {
    hostUrl,
    workspace: match,
    baseUrl: `${buildWorkerUrl(hostUrl, match.id)}/opencode`,
    directory: match.opencode?.directory ?? match.directory ?? null,
    auth: `Bearer ${token}`,
    note: null,
  };
}

export interface SandboxHostDeps {
  client: (hostUrl: string, token: string) => HostClient;
  waitForHealth: (baseUrl: string, auth: string | null, timeoutMs: number) => Promise<unknown>;
}

/**
 * The started host as the interface will reach it. When its worker cannot be resolved the engine is assumed at the
 * host's own engine path, and the reason is kept as a note.
 */
export async function reachStartedHost(start: DetachedHost, path: string, deps: SandboxHostDeps): Promise<ResolvedHost> {
  const hostUrl = normalizeHostUrl(start.quillionUrl);
  const token = start.ownerToken?.trim() || start.token?.trim() || "";
  try {
    const resolved = await resolveWorker(hostUrl, token, path, deps.client(hostUrl, token));
    await deps.waitForHealth(resolved.baseUrl, resolved.auth, SANDBOX_HEALTH_TIMEOUT_MS);
    return resolved;
  } catch (error) {
    const fallback: ResolvedHost = {
      hostUrl,
      workspace: null,
      baseUrl: `${hostUrl}/opencode`,
      directory: path,
      auth: `Bearer ${token}`,
      note: errorText(error),
    };
    await deps.waitForHealth(fallback.baseUrl, fallback.auth, SANDBOX_HEALTH_TIMEOUT_MS);
    return fallback;
  }
}

/** The members of the workspace record that describe the started host. */
export function sandboxRecordFields(start: DetachedHost, host: ResolvedHost, previous: WorkspaceInfo | null = null) {
  return {
    baseUrl: host.baseUrl.replace(/\/+$/, ""),
    directory: host.directory ?? previous?.directory ?? null,
    remoteType: "quillion" as const,
    quillionHostUrl: host.hostUrl,
    quillionToken: start.ownerToken?.trim() || start.token,
    quillionClientToken: start.token,
    quillionHostToken: start.hostToken,
    quillionWorkspaceId: host.workspace?.id ?? previous?.quillionWorkspaceId ?? null,
    quillionWorkspaceName: host.workspace?.name ?? previous?.quillionWorkspaceName ?? null,
    sandboxBackend: start.sandboxBackend ?? "docker",
    sandboxRunId: start.sandboxRunId,
    sandboxContainerName: start.sandboxContainerName,
  };
}

/** The entry of a sandbox after the list was refreshed: by id, else by container, run id, or base URL and path. */
export function findSandboxEntry(
  workspaces: WorkspaceInfo[],
  fields: { id?: string | null; containerName?: string | null; runId?: string | null; baseUrl: string; path: string },
): WorkspaceInfo | null {
  return (
    (fields.id ? workspaces.find((w) => w.id === fields.id) : undefined) ??
    (fields.containerName ? workspaces.find((w) => w.sandboxContainerName === fields.containerName) : undefined) ??
    (fields.runId ? workspaces.find((w) => w.sandboxRunId === fields.runId) : undefined) ??
    workspaces.find((w) => w.baseUrl?.replace(/\/+$/, "") === fields.baseUrl && samePath(w.directory ?? w.path, fields.path)) ??
    null
  );
}
