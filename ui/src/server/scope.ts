import type { EngineConnection } from "../engine/connection";
import type { ServerInfo, WorkspaceInfo } from "../native/types";
import { QuillionServerClient } from "./client";
import type { ServerWorkspaceList } from "./types";
import { stripWorkerPart, workerIdFromUrl } from "./workerUrl";

/** Which quillion-server serves a workspace, and under which id. */
export interface ServerScope {
  baseUrl: string;
  token: string | null;
  hostToken: string | null;
  workspaceId: string;
  source: "local" | "remote";
}

/** A scope before the server's own list has been consulted. */
export interface ScopeCandidate {
  baseUrl: string;
  token: string | null;
  hostToken: string | null;
  preferredId: string | null;
  directoryHint: string | null;
  source: "local" | "remote";
}

export interface ScopeInput {
  workspace: WorkspaceInfo;
  connection?: EngineConnection | null;
  server?: ServerInfo | null;
}

const present = (...values: (string | null | undefined)[]): string | null =>
  values.find((v): v is string => typeof v === "string" && v.trim().length > 0)?.trim() ?? null;

/** Folder paths compared across platforms: backslashes as slashes, no trailing slashes. */
export function comparablePath(path: string): string {
  return path.replace(/\\/g, "/").replace(/\/+$/, "");
}

/** Where to look, with which credentials, and the id to use when the list names none. */
export function scopeCandidate({ workspace, connection, server }: ScopeInput): ScopeCandidate | null {
  const remote = workspace.workspaceType === "remote";
  const directoryHint = present(remote ? workspace.directory : workspace.path, connection?.directory);
  if (remote) {
    if (workspace.remoteType !== "quillion") return null;
    const url = present(workspace.quillionHostUrl, workspace.baseUrl);
    if (!url) return null;
    return {
      baseUrl: stripWorkerPart(url),
      token: present(workspace.quillionClientToken, workspace.quillionToken),
      hostToken: present(workspace.quillionHostToken),
      preferredId: present(workspace.quillionWorkspaceId, workerIdFromUrl(workspace.quillionHostUrl), workerIdFromUrl(workspace.baseUrl)),
      directoryHint,
      source: "remote",
    };
  }
  const url = present(server?.baseUrl, workspace.quillionHostUrl);
  if (!url) return null;
  return {
    baseUrl: stripWorkerPart(url),
    token: present(server?.clientToken, workspace.quillionClientToken, workspace.quillionToken),
    hostToken: present(server?.hostToken, workspace.quillionHostToken),
    preferredId: present(workspace.quillionWorkspaceId, workspace.id),
    directoryHint,
    source: "local",
  };
}

/** The workspace id: the list's entry for the folder, else the preferred id, else the list's active or first. */
export function pickWorkspaceId(candidate: ScopeCandidate, list: ServerWorkspaceList | null): string | null {
  const items = Array.isArray(list?.items) ? list.items : [];
  if (candidate.directoryHint) {
    const hint = comparablePath(candidate.directoryHint);
    const match = items.find((item) => {
      const folder = present(item.opencode?.directory, item.directory, item.path);
      return folder !== null && comparablePath(folder) === hint;
    });
    if (match?.id) return match.id;
  }
  return present(candidate.preferredId, list?.activeId, items[0]?.id);
}

export type ListWorkspaces = (candidate: ScopeCandidate) => Promise<ServerWorkspaceList>;

const listFromServer: ListWorkspaces = (candidate) => new QuillionServerClient(candidate).listWorkspaces();

/** The server scope of a workspace, or null when it has no server or no id can be found. */
export async function resolveServerScope(input: ScopeInput, listWorkspaces: ListWorkspaces = listFromServer): Promise<ServerScope | null> {
  const candidate = scopeCandidate(input);
  if (!candidate) return null;
  // A server that cannot list its workspaces still gets the preferred id.
  const list = await listWorkspaces(candidate).catch(() => null);
  const workspaceId = pickWorkspaceId(candidate, list);
  if (!workspaceId) return null;
  const { baseUrl, token, hostToken, source } = candidate;
  return { baseUrl, token, hostToken, workspaceId, source };
}
