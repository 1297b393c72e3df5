import type { EngineInfo, WorkspaceInfo, WorkspaceList } from "../native/types";
import { utf8ToBase64 } from "../bridge/base64";

/** How the interface reaches the engine of the active workspace. */
export interface EngineConnection {
  workspace: WorkspaceInfo;
  baseUrl: string;
  directory: string | null;
  /** Full Authorization header value, or null. */
  auth: string | null;
}

const nonEmpty = (v: string | null | undefined): v is string => typeof v === "string" && v.trim().length > 0;

/** The local engine has a project but no live process: it crashed and its supervisor may be restarting it. */
export function engineDown(engine: EngineInfo | null | undefined): boolean {
  return !!engine && !engine.running && nonEmpty(engine.projectDir);
}

export function basicAuth(username: string, password: string): string {
  return `Basic ${utf8ToBase64(`${username}:${password}`)}`;
}

export function resolveEngineConnection(
  list: WorkspaceList | null | undefined,
  engine: EngineInfo | null | undefined,
  selectedWorkspaceId: string | null | undefined,
): EngineConnection | null {
  const workspaces = list?.workspaces ?? [];
  if (workspaces.length === 0) return null;
  const targetId = [selectedWorkspaceId, list?.selectedId, list?.activeId].find(nonEmpty) ?? workspaces[0].id;
  const workspace = workspaces.find((w) => w.id === targetId) ?? workspaces[0];

  if (workspace.workspaceType === "remote") {
    if (!nonEmpty(workspace.baseUrl)) return null;
    const auth = workspace.remoteType === "quillion" && nonEmpty(workspace.quillionToken) ? `Bearer ${workspace.quillionToken}` : null;
    return { workspace, baseUrl: workspace.baseUrl, directory: workspace.directory ?? null, auth };
  }

  if (!nonEmpty(engine?.baseUrl)) return null;
  const auth =
    nonEmpty(engine.opencodeUsername) && nonEmpty(engine.opencodePassword)
      ? basicAuth(engine.opencodeUsername, engine.opencodePassword)
      : null;
  return { workspace, baseUrl: engine.baseUrl, directory: workspace.path || null, auth };
}
