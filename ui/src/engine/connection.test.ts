import { describe, expect, it } from "vitest";
import type { EngineInfo, WorkspaceInfo, WorkspaceList } from "../native/types";
import { resolveEngineConnection } from "./connection";

const local = (id: string, path = `/p/${id}`): WorkspaceInfo => ({ id, name: id, path, preset: "starter", workspaceType: "local" });
const remote = (id: string, extra: Partial<WorkspaceInfo>): WorkspaceInfo => ({
  id,
  name: id,
  path: "",
  preset: "remote",
  workspaceType: "remote",
  ...extra,
});
const engine = (over: Partial<EngineInfo> = {}): EngineInfo => ({
  running: true,
  baseUrl: "http://127.0.0.1:4096",
  opencodeUsername: "user",
  opencodePassword: "pa:ss",
  ...over,
});

describe("EngineConnection", () => {
  it("none without workspaces", () => {
    expect(resolveEngineConnection({ workspaces: [] }, engine(), "x")).toBeNull();
    expect(resolveEngineConnection(undefined, engine(), null)).toBeNull();
  });

  it.each<[string, WorkspaceList, string | null, string]>([
    ["store selection first", { workspaces: [local("a"), local("b"), local("c")], selectedId: "b", activeId: "c" }, "c", "c"],
    ["then the list's selectedId", { workspaces: [local("a"), local("b"), local("c")], selectedId: "b", activeId: "c" }, null, "b"],
    ["then activeId", { workspaces: [local("a"), local("b"), local("c")], selectedId: "", activeId: "c" }, null, "c"],
    ["then the first", { workspaces: [local("a"), local("b")] }, null, "a"],
    ["unknown id falls back to the first", { workspaces: [local("a"), local("b")] }, "zzz", "a"],
  ])("target: %s", (_n, list, selected, expected) => {
    expect(resolveEngineConnection(list, engine(), selected)?.workspace.id).toBe(expected);
  });

  it("local workspace: engine base URL, its path, HTTP Basic over user:password", () => {
    const c = resolveEngineConnection({ workspaces: [local("a", "/home/me/proj")] }, engine(), null);
    expect(c).toMatchObject({ baseUrl: "http://127.0.0.1:4096", directory: "/home/me/proj" });
    expect(c?.auth).toBe(`Basic ${btoa("user:pa:ss")}`);
  });

  it.each([
    ["engine not running", engine({ baseUrl: null })],
    ["no engine info", undefined],
  ])("local workspace without a base URL: none (%s)", (_n, info) => {
    expect(resolveEngineConnection({ workspaces: [local("a")] }, info, null)).toBeNull();
  });

  it("local workspace without both credentials has no authorization", () => {
    const c = resolveEngineConnection({ workspaces: [local("a")] }, engine({ opencodePassword: null }), null);
    expect(c?.auth).toBeNull();
  });

  it.each([
    ["quillion with token", { remoteType: "quillion" as const, quillionToken: "tok" }, "Bearer tok"],
    ["quillion with blank token", { remoteType: "quillion" as const, quillionToken: "  " }, null],
    ["opencode remote ignores its stored token", { remoteType: "opencode" as const, quillionToken: "tok" }, null],
    ["no remote type ignores its stored token", { remoteType: null, quillionToken: "tok" }, null],
  ])("remote: %s", (_n, extra, auth) => {
    const w = remote("r", { baseUrl: "https://host/w/1/opencode", directory: "/srv/x", ...extra });
    const c = resolveEngineConnection({ workspaces: [w] }, undefined, null);
    expect(c).toMatchObject({ baseUrl: "https://host/w/1/opencode", directory: "/srv/x", auth });
  });

  it("remote without a base URL: none", () => {
    expect(resolveEngineConnection({ workspaces: [remote("r", { baseUrl: " " })] }, engine(), null)).toBeNull();
  });
});
