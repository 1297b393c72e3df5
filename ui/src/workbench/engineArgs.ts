import type { EngineStartInput } from "../native/commands";
import type { ServerInfo, WorkspaceInfo } from "../native/types";
import type { EngineRuntime, EngineSource } from "../core/prefs";
import { isRemote } from "./labels";

export interface EnginePreferences {
  engineSource: EngineSource;
  engineCustomBinPath: string;
  engineRuntime: EngineRuntime;
  opencodeEnableExa: boolean;
}

/** Arguments of `engine_start` for a local workspace, from the engine preferences. */
export function engineStartArgs(
  projectDir: string,
  prefs: EnginePreferences,
  server: Pick<ServerInfo, "remoteAccessEnabled"> | null | undefined,
  workspaces: WorkspaceInfo[],
): EngineStartInput {
  const paths = workspaces
    .filter((w) => !isRemote(w))
    .map((w) => w.path.trim())
    .filter(Boolean);
  const customPath = prefs.engineCustomBinPath.trim();
  return {
    projectDir,
    preferSidecar: prefs.engineSource === "sidecar",
    opencodeBinPath: prefs.engineSource === "custom" && customPath ? customPath : null,
    opencodeEnableExa: prefs.opencodeEnableExa,
    quillionRemoteAccess: server?.remoteAccessEnabled === true,
    runtime: prefs.engineRuntime,
    workspacePaths: paths.includes(projectDir) ? paths : [projectDir, ...paths],
  };
}
