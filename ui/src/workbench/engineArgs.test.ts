import { describe, expect, it } from "vitest";
import type { WorkspaceInfo } from "../native/types";
import { engineStartArgs, type EnginePreferences } from "./engineArgs";

const ws = (id: string, path: string, remote = false): WorkspaceInfo => ({
  id,
  name: id,
  path,
  preset: "starter",
  workspaceType: remote ? "remote" : "local",
});
const prefs: EnginePreferences = {
  engineSource: "sidecar",
  engineCustomBinPath: "",
  engineRuntime: "quillion-orchestrator",
  opencodeEnableExa: false,
};

describe("engine start arguments", () => {
  it.each<[string, Partial<EnginePreferences>, boolean, Record<string, unknown>]>([
    ["sidecar", {}, false, { preferSidecar: true, opencodeBinPath: null, runtime: "quillion-orchestrator", quillionRemoteAccess: false }],
    [
      "path ignores a stored custom binary",
      { engineSource: "path", engineCustomBinPath: "/opt/oc" },
      false,
      { preferSidecar: false, opencodeBinPath: null },
    ],
    [
      "custom takes the trimmed binary",
      { engineSource: "custom", engineCustomBinPath: "  /opt/oc  " },
      false,
      { preferSidecar: false, opencodeBinPath: "/opt/oc" },
    ],
    ["custom without a binary", { engineSource: "custom", engineCustomBinPath: " " }, false, { opencodeBinPath: null }],
    ["exa and direct runtime", { opencodeEnableExa: true, engineRuntime: "direct" }, false, { opencodeEnableExa: true, runtime: "direct" }],
    ["remote access from the server", {}, true, { quillionRemoteAccess: true }],
  ])("%s", (_n, patch, remoteAccess, expected) => {
    const args = engineStartArgs("/w/a", { ...prefs, ...patch }, { remoteAccessEnabled: remoteAccess }, [ws("a", "/w/a")]);
    expect(args).toMatchObject({ projectDir: "/w/a", ...expected });
  });

  it.each<[string, WorkspaceInfo[], string, string[]]>([
    ["project among the paths keeps list order", [ws("b", "/w/b"), ws("a", "/w/a")], "/w/a", ["/w/b", "/w/a"]],
    ["project not among them goes first", [ws("b", "/w/b")], "/w/new", ["/w/new", "/w/b"]],
    ["paths are trimmed, remote and empty ones left out", [ws("a", " /w/a "), ws("r", "/far", true), ws("e", "  ")], "/w/a", ["/w/a"]],
  ])("workspace paths: %s", (_n, workspaces, project, paths) => {
    expect(engineStartArgs(project, prefs, null, workspaces).workspacePaths).toEqual(paths);
  });
});
