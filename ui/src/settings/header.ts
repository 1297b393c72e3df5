import type { WorkspaceInfo } from "../native/types";
import type { ConnectionStatus } from "../workbench/labels";

export type HeaderAction =
  { kind: "reload"; label: "重新启动本地运行时" } | { kind: "recheck"; label: "重试远程连接" | "重新检查远程连接" };

/**
 * The header's one repair action: none while the connection is checking, fine or not yet checked;
 * a local runtime that can be reloaded is restarted, a remote one is tried again.
 */
export function headerAction(workspace: WorkspaceInfo | null, status: ConnectionStatus, reloadable: boolean): HeaderAction | null {
  if (!workspace || status !== "error") return null;
  if (workspace.workspaceType === "remote") {
    return workspace.remoteType === "quillion"
      ? { kind: "recheck", label: "重试远程连接" }
      : { kind: "recheck", label: "重新检查远程连接" };
  }
  return reloadable ? { kind: "reload", label: "重新启动本地运行时" } : null;
}

/** The connection dot: green connected, amber pulsing while checking, red pulsing on error, grey otherwise. */
export function dotClass(status: ConnectionStatus): string {
  switch (status) {
    case "connected":
      return "bg-green-500";
    case "connecting":
      return "bg-amber-500 motion-safe:animate-pulse";
    case "error":
      return "bg-red-500 motion-safe:animate-pulse";
    default:
      return "bg-gray-400";
  }
}
