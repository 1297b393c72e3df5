// Remote workers: finding a worker on a quillion-server host, checking that a remote workspace answers, and the
// fields a connect-remote link carries.
import type { WorkspaceInfo } from "../native/types";
import { QuillionServerClient, type QuillionServerClientOptions } from "../server/client";
import { QuillionServerError } from "../server/errors";
import type { ServerWorkspace } from "../server/types";
import { buildWorkerUrl, normalizeHostUrl, stripWorkerPart, workerIdFromUrl } from "../server/workerUrl";
import { ACTIVATION_HEALTH_TIMEOUT_MS } from "../engine/health";

export const REMOTE_TEXT = {
  urlRequired: "Remote workspace URL is required.",
  baseUrlRequired: "Remote base URL is required.",
  healthFailed: "Lanterna server health check failed.",
  rejected: "Lanterna server rejected the access token.",
  tokenRequired: "Access token required for Lanterna server.",
  unreachable: "Unable to reach the Lanterna server.",
  workerNotFound: "Lanterna worker not found on that host.",
  noWorker: "Lanterna server did not return a worker.",
  selectRemote: "Select a remote workspace first.",
} as const;

export interface ResolveInput {
  hostUrl: string | null | undefined;
  token: string | null | undefined;
  workspaceId?: string | null;
  directoryHint?: string | null;
}

export interface ResolvedWorker {
  /** The host, without any "/w/{id}" part. */
  hostUrl: string;
  workspace: ServerWorkspace;
  /** The worker's engine behind the server's proxy. */
  engineBaseUrl: string;
  directory: string | null;
  auth: string | null;
}

export type ClientFactory = (options: QuillionServerClientOptions) => Pick<QuillionServerClient, "health" | "listWorkspaces">;

const defaultClient: ClientFactory = (options) => new QuillionServerClient(options);

const filled = (v: string | null | undefined): v is string => typeof v === "string" && v.trim().length > 0;
const samePath = (a: string, b: string) => {
  const norm = (p: string) => p.replace(/\\/g, "/").replace(/\/+$/, "");
  return norm(a) === norm(b);
};

/** What a refused or failed call means to the person: a token problem, else the call's own reason. */
function callFailure(error: unknown, token: string | null): Error {
  if (error instanceof QuillionServerError && (error.status === 401 || error.status === 403)) {
    return new Error(token ? REMOTE_TEXT.rejected : REMOTE_TEXT.tokenRequired);
  }
  const message = error instanceof Error ? error.message.trim() : "";
  return new Error(message || REMOTE_TEXT.unreachable);
}

function engineDirectory(item: ServerWorkspace): string | null {
  const fromEngine = item.opencode?.directory;
  if (filled(fromEngine)) return fromEngine;
  return filled(item.directory) ? item.directory : null;
}

/** Finds the worker on its host: health first, then the host's workspace list. */
export async function resolveRemoteWorker(input: ResolveInput, makeClient: ClientFactory = defaultClient): Promise<ResolvedWorker> {
  const normalized = normalizeHostUrl(input.hostUrl);
  if (!normalized) throw new Error(REMOTE_TEXT.urlRequired);
  const fromUrl = workerIdFromUrl(normalized);
  const hostUrl = stripWorkerPart(normalized);
  const workerId = filled(input.workspaceId) ? input.workspaceId.trim() : fromUrl;
  const token = filled(input.token) ? input.token.trim() : null;
  const client = makeClient({ baseUrl: workerId ? buildWorkerUrl(hostUrl, workerId) : hostUrl, token });

  let healthy: boolean;
  try {
    healthy = (await client.health())?.ok === true;
  } catch (error) {
    throw callFailure(error, token);
  }
  if (!healthy) throw new Error(REMOTE_TEXT.healthFailed);
  if (!token) throw new Error(REMOTE_TEXT.tokenRequired);

  let items: ServerWorkspace[];
  try {
    items = (await client.listWorkspaces())?.items ?? [];
  } catch (error) {
    throw callFailure(error, token);
  }
  let item: ServerWorkspace | undefined;
  if (workerId) {
    item = items.find((w) => w.id === workerId);
    if (!item) throw new Error(REMOTE_TEXT.workerNotFound);
  } else {
    const hint = input.directoryHint?.trim();
    item = (hint ? items.find((w) => samePath(engineDirectory(w) ?? "", hint)) : undefined) ?? items[0];
    if (!item) throw new Error(REMOTE_TEXT.noWorker);
  }
  return {
    hostUrl,
    workspace: item,
    engineBaseUrl: `${buildWorkerUrl(hostUrl, item.id)}/opencode`,
    directory: engineDirectory(item),
    auth: `Bearer ${token}`,
  };
}

export type HealthWait = (baseUrl: string, auth: string | null, timeoutMs: number) => Promise<unknown>;

/** The resolve arguments a saved quillion workspace carries. */
export function savedWorkerInput(w: WorkspaceInfo): ResolveInput {
  return {
    hostUrl: filled(w.quillionHostUrl) ? w.quillionHostUrl : w.baseUrl,
    token: filled(w.quillionClientToken) ? w.quillionClientToken : w.quillionToken,
    workspaceId: w.quillionWorkspaceId ?? null,
    directoryHint: filled(w.directory) ? w.directory : w.path,
  };
}

/** A remote workspace answers: a quillion worker is found on its host and its engine is healthy. */
export async function reachRemoteWorkspace(w: WorkspaceInfo, waitForHealth: HealthWait, makeClient: ClientFactory = defaultClient) {
  if (w.remoteType === "quillion") {
    const resolved = await resolveRemoteWorker(savedWorkerInput(w), makeClient);
    await waitForHealth(resolved.engineBaseUrl, resolved.auth, ACTIVATION_HEALTH_TIMEOUT_MS);
    return;
  }
  if (!filled(w.baseUrl)) throw new Error(REMOTE_TEXT.baseUrlRequired);
  await waitForHealth(w.baseUrl.trim(), null, ACTIVATION_HEALTH_TIMEOUT_MS);
}

/** What the remote-connection editor is opened with. */
export interface RemoteConnectionFields {
  quillionHostUrl: string;
  quillionToken: string;
  directory: string;
  displayName: string;
}

export interface ConnectRemoteLink {
  fields: RemoteConnectionFields;
  autoConnect: boolean;
}

const LINK_SCHEMES = new Set(["lanterna:", "lanterna-dev:", "https:", "http:"]);
const TRUE_WORDS = new Set(["1", "true", "yes", "on"]);
/** The query members a connect-remote link is read from; the web preview removes them from the address bar. */
export const CONNECT_REMOTE_MEMBERS = [
  "quillionHostUrl",
  "quillionUrl",
  "quillionToken",
  "accessToken",
  "workerId",
  "workerName",
  "autoConnect",
  "bypassModal",
  "bypassAddWorkerModal",
  "source",
];

function isConnectRemote(url: URL): boolean {
  const word = "connect-remote";
  if (url.hostname.toLowerCase() === word) return true;
  const path = url.pathname.replace(/^\/+|\/+$/g, "").toLowerCase();
  if (path === word) return true;
  return path.split("/").at(-1) === word;
}

/** A connect-remote link's fields, or null for any other URL (or one without host URL and token). */
export function parseConnectRemoteLink(raw: string): ConnectRemoteLink | null {
  let url: URL;
  try {
    url = new URL(raw.trim());
  } catch {
    return null;
  }
  if (!LINK_SCHEMES.has(url.protocol.toLowerCase()) || !isConnectRemote(url)) return null;
  const q = url.searchParams;
  const first = (...names: string[]) => names.map((n) => q.get(n)?.trim() ?? "").find((v) => v.length > 0) ?? "";
  const hostUrl = first("quillionHostUrl", "quillionUrl");
  const token = first("quillionToken", "accessToken");
  if (!hostUrl || !token) return null;
  const workerId = first("workerId");
  const workerName = first("workerName");
  const host = workerId ? buildWorkerUrl(hostUrl, workerId) : hostUrl;
  const displayName = workerName || (workerId ? `Worker ${workerId.slice(0, 8)}` : "");
  const autoConnect = ["autoConnect", "bypassModal", "bypassAddWorkerModal"].some((n) =>
    TRUE_WORDS.has((q.get(n) ?? "").trim().toLowerCase()),
  );
  return { fields: { quillionHostUrl: host, quillionToken: token, directory: "", displayName }, autoConnect };
}
