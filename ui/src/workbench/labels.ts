import type { WorkspaceInfo } from "../native/types";

export type ConnectionStatus = "idle" | "connecting" | "connected" | "error";

export interface ConnectionState {
  status: ConnectionStatus;
  message: string | null;
  checkedAt: number | null;
}

export type WorkspaceKind = "local" | "remote" | "sandbox";

const filled = (v: string | null | undefined): v is string => typeof v === "string" && v.trim().length > 0;

export function isSandboxWorker(w: WorkspaceInfo): boolean {
  return w.sandboxBackend === "docker" || filled(w.sandboxRunId) || filled(w.sandboxContainerName);
}

export function isRemote(w: WorkspaceInfo): boolean {
  return w.workspaceType === "remote";
}

export function workspaceKind(w: WorkspaceInfo): WorkspaceKind {
  if (isSandboxWorker(w)) return "sandbox";
  return isRemote(w) ? "remote" : "local";
}

export function displayName(w: WorkspaceInfo): string {
  return [w.displayName, w.quillionWorkspaceName, w.name, w.path].find(filled)?.trim() ?? "工作区";
}

/** A workspace can be activated when it has somewhere to run: a base URL or a local path. */
export function isUsable(w: WorkspaceInfo): boolean {
  return isRemote(w) ? filled(w.baseUrl) : filled(w.path);
}

export const BUSY = {
  loading: "Loading workspace runtime",
  connectingRemote: "Connecting remote workspace",
  creating: "Creating workspace",
  recoveringSandbox: "Recovering sandbox workspace",
  reloading: "Reloading workspace engine",
  updating: "Updating workspace",
} as const;

const KIND_LABEL: Record<WorkspaceKind, string> = {
  local: "本地运行时",
  remote: "远程连接",
  sandbox: "沙盒连接",
};

type ByKind = Record<WorkspaceKind, string>;

const CONNECTING_DETAIL: ByKind = {
  local: "正在等待本地运行时响应。",
  remote: "正在测试已保存的 Lanterna 地址和令牌。",
  sandbox: "正在测试 Docker worker 及其 Lanterna 运行时。",
};
const CONNECTED_TITLE: ByKind = { local: "本地运行时正常", remote: "远程连接正常", sandbox: "沙盒连接正常" };
const CONNECTED_DETAIL: ByKind = {
  local: "本地运行时已响应最近一次健康检查。",
  remote: "已保存的远程地址和令牌已响应最近一次健康检查。",
  sandbox: "基于 Docker 的 worker 已响应最近一次健康检查。",
};
const ERROR_TITLE: ByKind = { local: "本地运行时需要处理", remote: "远程连接不可用", sandbox: "沙盒连接不可用" };
const ERROR_DETAIL: ByKind = {
  local: "无法连接到本地运行时。",
  remote: "无法连接到已保存的远程地址或令牌。",
  sandbox: "无法连接到沙盒 worker。",
};
const IDLE_TITLE: ByKind = { local: "本地运行时空闲", remote: "远程连接尚未检查", sandbox: "沙盒连接尚未检查" };
const IDLE_DETAIL: ByKind = {
  local: "请选择或重新加载工作区以验证其运行时。",
  remote: "请执行一次连接测试以验证已保存的地址和令牌。",
  sandbox: "在依赖沙盒 worker 前，请先执行一次连接测试。",
};

export interface ConnectionLabels {
  short: string;
  title: string;
  detail: string;
}

/** What the interface says about a workspace's runtime connection. */
export function connectionLabels(w: WorkspaceInfo | null, state: ConnectionState | null | undefined): ConnectionLabels {
  if (!w) return { short: "不可用", title: "未选择工作区", detail: "选择一个工作区以查看其运行时连接状态。" };
  const kind = workspaceKind(w);
  switch (state?.status ?? "idle") {
    case "connecting":
      return { short: "检查中", title: `正在检查${KIND_LABEL[kind]}`, detail: CONNECTING_DETAIL[kind] };
    case "connected":
      return { short: "已连接", title: CONNECTED_TITLE[kind], detail: CONNECTED_DETAIL[kind] };
    case "error":
      return {
        short: "不可用",
        title: ERROR_TITLE[kind],
        detail: filled(state?.message) ? state.message : ERROR_DETAIL[kind],
      };
    default:
      return { short: "未检查", title: IDLE_TITLE[kind], detail: IDLE_DETAIL[kind] };
  }
}

export function testActionLabel(state: ConnectionState | null | undefined): string {
  return state?.status === "connected" ? "重新检查连接" : "测试连接";
}

/** A remote workspace that failed its check can be recovered. */
export function isRecoverable(w: WorkspaceInfo, state: ConnectionState | null | undefined): boolean {
  return isRemote(w) && state?.status === "error";
}

/** Last path segment of a folder, for naming a new workspace after it. */
export function folderName(path: string): string {
  const parts = path
    .trim()
    .split(/[\\/]+/)
    .filter(Boolean);
  return parts.at(-1) ?? "";
}
