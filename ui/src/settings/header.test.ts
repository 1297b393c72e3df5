import { describe, expect, it } from "vitest";
import type { WorkspaceInfo } from "../native/types";
import { headerAction } from "./header";

const local = { id: "l", name: "L", path: "/w", workspaceType: "local" } as WorkspaceInfo;
const remote = { id: "r", name: "R", path: "", workspaceType: "remote", remoteType: "quillion" } as WorkspaceInfo;
const plainRemote = { ...remote, remoteType: "opencode" } as WorkspaceInfo;

describe("the header's repair action", () => {
  it.each([
    ["local, checking", local, "connecting", true, null],
    ["local, connected", local, "connected", true, null],
    ["local, unchecked", local, "idle", true, null],
    ["local, error, reloadable", local, "error", true, "重新启动本地运行时"],
    ["local, error, not reloadable", local, "error", false, null],
    ["remote, error", remote, "error", false, "重试远程连接"],
    ["other remote, error", plainRemote, "error", false, "重新检查远程连接"],
    ["remote, connected", remote, "connected", true, null],
  ] as const)("%s", (_name, workspace, status, reloadable, label) => {
    expect(headerAction(workspace, status, reloadable)?.label ?? null).toBe(label);
  });

  it("no workspace, no action", () => {
    expect(headerAction(null, "error", true)).toBeNull();
  });
});
