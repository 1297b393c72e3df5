import { describe, expect, it } from "vitest";
import type { WorkspaceInfo } from "../native/types";
import { connectionLabels, displayName, folderName, isRecoverable, testActionLabel, workspaceKind, type ConnectionState } from "./labels";

const local: WorkspaceInfo = { id: "l", name: "proj", path: "/home/me/proj", preset: "starter", workspaceType: "local" };
const remote: WorkspaceInfo = {
  id: "r",
  name: "far",
  path: "",
  preset: "remote",
  workspaceType: "remote",
  remoteType: "quillion",
  baseUrl: "https://h",
};
const sandbox: WorkspaceInfo = { ...remote, id: "s", sandboxContainerName: "quillion-box" };
const st = (status: ConnectionState["status"], message: string | null = null): ConnectionState => ({ status, message, checkedAt: 1 });

describe("workspace kind and name", () => {
  it.each<[string, Partial<WorkspaceInfo>, string]>([
    ["local", {}, "local"],
    ["remote", { workspaceType: "remote" }, "remote"],
    ["docker backend", { workspaceType: "remote", sandboxBackend: "docker" }, "sandbox"],
    ["run id", { sandboxRunId: "run-1" }, "sandbox"],
    ["blank run id", { workspaceType: "remote", sandboxRunId: "  " }, "remote"],
  ])("%s", (_n, patch, kind) => {
    expect(workspaceKind({ ...local, ...patch })).toBe(kind);
  });

  it.each<[string, Partial<WorkspaceInfo>, string]>([
    ["display name first", { displayName: "Mine", quillionWorkspaceName: "Q" }, "Mine"],
    ["blank display name skipped", { displayName: "  ", quillionWorkspaceName: "Q" }, "Q"],
    ["then name", {}, "proj"],
    ["then path", { name: "" }, "/home/me/proj"],
    ["else fixed word", { name: "", path: "" }, "工作区"],
  ])("%s", (_n, patch, name) => {
    expect(displayName({ ...local, ...patch })).toBe(name);
  });

  it.each([
    ["/home/me/proj", "proj"],
    ["/home/me/proj/", "proj"],
    ["C:\\Users\\me\\work", "work"],
    ["/", ""],
  ])("folder name of %s", (path, name) => {
    expect(folderName(path)).toBe(name);
  });
});

describe("connection labels", () => {
  it("no workspace", () => {
    expect(connectionLabels(null, undefined)).toEqual({
      short: "不可用",
      title: "未选择工作区",
      detail: "选择一个工作区以查看其运行时连接状态。",
    });
  });

  it.each<[string, WorkspaceInfo, ConnectionState | undefined, [string, string, string]]>([
    ["local connecting", local, st("connecting"), ["检查中", "正在检查本地运行时", "正在等待本地运行时响应。"]],
    ["remote connecting", remote, st("connecting"), ["检查中", "正在检查远程连接", "正在测试已保存的 Lanterna 地址和令牌。"]],
    ["sandbox connecting", sandbox, st("connecting"), ["检查中", "正在检查沙盒连接", "正在测试 Docker worker 及其 Lanterna 运行时。"]],
    ["local connected", local, st("connected"), ["已连接", "本地运行时正常", "本地运行时已响应最近一次健康检查。"]],
    ["remote connected", remote, st("connected"), ["已连接", "远程连接正常", "已保存的远程地址和令牌已响应最近一次健康检查。"]],
    ["sandbox connected", sandbox, st("connected"), ["已连接", "沙盒连接正常", "基于 Docker 的 worker 已响应最近一次健康检查。"]],
    ["local error with message", local, st("error", "engine exited"), ["不可用", "本地运行时需要处理", "engine exited"]],
    ["local error without message", local, st("error"), ["不可用", "本地运行时需要处理", "无法连接到本地运行时。"]],
    ["remote error without message", remote, st("error", " "), ["不可用", "远程连接不可用", "无法连接到已保存的远程地址或令牌。"]],
    ["sandbox error without message", sandbox, st("error"), ["不可用", "沙盒连接不可用", "无法连接到沙盒 worker。"]],
    ["local absent is idle", local, undefined, ["未检查", "本地运行时空闲", "请选择或重新加载工作区以验证其运行时。"]],
    ["remote idle", remote, st("idle"), ["未检查", "远程连接尚未检查", "请执行一次连接测试以验证已保存的地址和令牌。"]],
    ["sandbox idle", sandbox, undefined, ["未检查", "沙盒连接尚未检查", "在依赖沙盒 worker 前，请先执行一次连接测试。"]],
  ])("%s", (_n, w, state, [short, title, detail]) => {
    expect(connectionLabels(w, state)).toEqual({ short, title, detail });
  });

  it.each<[ConnectionState | undefined, string]>([
    [st("connected"), "重新检查连接"],
    [st("error"), "测试连接"],
    [st("connecting"), "测试连接"],
    [undefined, "测试连接"],
  ])("test action for %j", (state, label) => {
    expect(testActionLabel(state)).toBe(label);
  });

  it("only a remote workspace in error is recoverable", () => {
    expect(isRecoverable(remote, st("error"))).toBe(true);
    expect(isRecoverable(remote, st("connected"))).toBe(false);
    expect(isRecoverable(local, st("error"))).toBe(false);
  });
});
