import { describe, expect, it } from "vitest";
import type { EngineInfo, WorkspaceInfo, WorkspaceList } from "../native/types";
import type { ConnectionState } from "./labels";
import { activationTarget, effectiveConnection, initialSelection, pruneConnections, shouldAutoActivate } from "./selection";

const ws = (id: string, patch: Partial<WorkspaceInfo> = {}): WorkspaceInfo => ({
  id,
  name: id,
  path: `/w/${id}`,
  preset: "starter",
  workspaceType: "local",
  ...patch,
});
const list = (workspaces: WorkspaceInfo[], extra: Partial<WorkspaceList> = {}): WorkspaceList => ({ workspaces, ...extra });
const running = (projectDir: string): EngineInfo => ({
  running: true,
  baseUrl: "http://127.0.0.1:4096",
  projectDir,
  opencodeUsername: null,
  opencodePassword: null,
});
const st = (status: ConnectionState["status"]): ConnectionState => ({ status, message: null, checkedAt: 5 });

describe("selection on start and on list changes", () => {
  const three = [ws("a"), ws("b"), ws("c")];
  it.each<[string, string | null, WorkspaceList | undefined, string | null]>([
    ["store selection wins", "c", list(three, { selectedId: "b" }), "c"],
    ["list selectedId", null, list(three, { selectedId: "b", activeId: "c" }), "b"],
    ["activeId when no selectedId", null, list(three, { activeId: "c" }), "c"],
    ["stale selectedId falls through", null, list(three, { selectedId: "gone", activeId: "c" }), "c"],
    ["first workspace", null, list(three), "a"],
    ["empty list", null, list([]), null],
    ["no list yet", null, undefined, null],
  ])("%s", (_n, stored, l, expected) => {
    expect(initialSelection(stored, l)).toBe(expected);
  });

  it.each<[string, WorkspaceInfo[], string | null, string | null]>([
    ["usable selection", [ws("a"), ws("b")], "b", "b"],
    ["local without path falls to first usable", [ws("a", { path: "" }), ws("b")], "a", "b"],
    ["remote without base URL is not usable", [ws("r", { workspaceType: "remote", path: "" }), ws("b")], "r", "b"],
    ["remote with base URL is usable", [ws("r", { workspaceType: "remote", baseUrl: "https://h" })], "r", "r"],
    ["nothing usable", [ws("a", { path: " " })], "a", null],
  ])("activation target: %s", (_n, workspaces, selected, expected) => {
    expect(activationTarget(list(workspaces), selected)?.id ?? null).toBe(expected);
  });

  type Input = Parameters<typeof shouldAutoActivate>[0];
  const base: Input = { target: ws("a"), lastTargetId: null, connection: undefined, engine: undefined, busy: false, desktop: true };
  it.each<[string, Partial<Input>, boolean]>([
    ["fresh target on the desktop", {}, true],
    ["web preview never activates by itself", { desktop: false }, false],
    ["another workspace is busy", { busy: true }, false],
    ["already tried", { lastTargetId: "a" }, false],
    ["connecting", { connection: st("connecting") }, false],
    ["connected", { connection: st("connected") }, false],
    ["error is retried", { connection: st("error") }, true],
    ["engine already serves the path", { engine: running("/w/a/") }, false],
    ["engine serves another path", { engine: running("/w/b") }, true],
    ["no target", { target: null }, false],
  ])("auto activation: %s", (_n, patch, expected) => {
    expect(shouldAutoActivate({ ...base, ...patch })).toBe(expected);
  });
});

describe("connection state of local workspaces", () => {
  const l = list([ws("a"), ws("b"), ws("r", { workspaceType: "remote", baseUrl: "https://h" })], { watchedId: "a" });
  it.each<[string, string, ConnectionState | undefined, EngineInfo | undefined, string | undefined]>([
    ["watched with running engine is connected", "a", undefined, running("/w/a"), "connected"],
    ["watched without engine has none", "a", undefined, undefined, undefined],
    ["watched in error keeps error", "a", st("error"), running("/w/a"), "error"],
    ["watched connecting keeps connecting", "a", st("connecting"), running("/w/a"), "connecting"],
    ["stale connected without engine drops", "a", st("connected"), undefined, undefined],
    ["crashed engine with its project waits for the restart", "a", st("connected"), { ...running("/w/a"), running: false }, "connecting"],
    ["stopped engine (no project) has none", "a", st("connected"), { ...running(""), running: false, baseUrl: null }, undefined],
    ["unwatched local has none", "b", st("connected"), running("/w/a"), undefined],
    ["remote keeps its own", "r", st("error"), undefined, "error"],
  ])("%s", (_n, id, stored, engine, status) => {
    const w = l.workspaces.find((x) => x.id === id)!;
    expect(effectiveConnection(w, l, engine, stored)?.status).toBe(status);
  });

  it("states of workspaces that left the list are dropped", () => {
    const states = { a: st("connected"), gone: st("error") };
    expect(pruneConnections(states, [ws("a")])).toEqual({ a: states.a });
    expect(pruneConnections(states, [ws("a"), ws("gone")])).toBe(states);
  });
});
