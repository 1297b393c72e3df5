import { afterEach, describe, expect, it, vi } from "vitest";
import type { EngineConnection } from "../engine/connection";
import type { WorkspaceInfo } from "../native/types";
import { desktopKeys, engineKeys } from "./cacheKeys";
import { KEYS } from "./prefs";
import { createDataCache } from "./queries";
import {
  SNAPSHOT_ROWS,
  clearSessionSnapshots,
  forgetSessionSnapshot,
  readSessionSnapshot,
  snapshotRows,
  watchSessionSnapshots,
  writeSessionSnapshot,
} from "./sessionSnapshot";
import { memoryKeyValue } from "./storage";

const key = (id: string) => `${KEYS.workspaceSessions}:${id}`;
const row = (id: string, updated: number, extra: Record<string, unknown> = {}) => ({
  id,
  title: `T ${id}`,
  time: { created: updated - 1, updated },
  ...extra,
});

describe("reading a kept session list", () => {
  const good = { sessions: [row("s2", 20), row("s1", 10, { parentID: "s2" })] };
  it.each<[string, string | undefined, string[] | null]>([
    ["absent", undefined, null],
    ["broken JSON", "{nope", null],
    ["an array", JSON.stringify([row("s1", 1)]), null],
    ["no sessions field", JSON.stringify({ rows: [row("s1", 1)] }), null],
    ["an empty list", JSON.stringify({ sessions: [] }), null],
    ["a row without id", JSON.stringify({ sessions: [{ title: "x", time: { created: 1, updated: 1 } }] }), null],
    ["a row with a numeric title", JSON.stringify({ sessions: [{ ...row("s1", 1), title: 5 }] }), null],
    ["a row with a text time", JSON.stringify({ sessions: [{ ...row("s1", 1), time: { created: "1", updated: 1 } }] }), null],
    ["a row without time", JSON.stringify({ sessions: [{ id: "s1", title: "x" }] }), null],
    ["a row with a numeric parent", JSON.stringify({ sessions: [row("s1", 1, { parentID: 3 })] }), null],
    ["one bad row among good ones", JSON.stringify({ sessions: [...good.sessions, null] }), null],
    ["a good list", JSON.stringify(good), ["s2", "s1"]],
  ])("%s", (_name, raw, ids) => {
    const kv = memoryKeyValue(raw === undefined ? {} : { [key("w")]: raw });
    expect(readSessionSnapshot(kv, "w")?.map((s) => s.id) ?? null).toEqual(ids);
  });

  it("keeps only the known fields and at most the cap of an oversized stored list", () => {
    const many = Array.from({ length: SNAPSHOT_ROWS + 30 }, (_, i) => row(`s${i}`, 1000 - i, { share: { url: "x" } }));
    const kv = memoryKeyValue({ [key("w")]: JSON.stringify({ sessions: many }) });
    const read = readSessionSnapshot(kv, "w")!;
    expect(read).toHaveLength(SNAPSHOT_ROWS);
    expect(read[0]).toEqual({ id: "s0", title: "T s0", time: { created: 999, updated: 1000 } });
  });

  it("is per workspace", () => {
    const kv = memoryKeyValue();
    writeSessionSnapshot(kv, "a", [row("s1", 1)]);
    expect(readSessionSnapshot(kv, "b")).toBeNull();
    expect(readSessionSnapshot(kv, "")).toBeNull();
  });
});

describe("writing a kept session list", () => {
  it("trims each session to what the sidebar shows, newest first, up to the cap", () => {
    const engine = [
      row("old", 5, { directory: "/w", version: "1", revert: { messageID: "m" }, parentID: null }),
      row("new", 50, { parentID: "old", share: { url: "https://x" } }),
      { id: "untitled", time: { created: 30 } },
      ...Array.from({ length: SNAPSHOT_ROWS }, (_, i) => row(`bulk${i}`, 1 - i)),
    ];
    const rows = snapshotRows(engine);
    expect(rows).toHaveLength(SNAPSHOT_ROWS);
    expect(rows.slice(0, 3)).toEqual([
      { id: "new", title: "T new", parentID: "old", time: { created: 49, updated: 50 } },
      { id: "untitled", title: "", time: { created: 30, updated: 30 } },
      { id: "old", title: "T old", time: { created: 4, updated: 5 } },
    ]);
    // What is written reads back the same.
    const kv = memoryKeyValue();
    writeSessionSnapshot(kv, "w", engine);
    expect(readSessionSnapshot(kv, "w")).toEqual(rows);
  });

  it("an empty list removes the workspace's entry; forget and clear remove only what they name", () => {
    const kv = memoryKeyValue({ "quillion.themePref": "dark" });
    writeSessionSnapshot(kv, "a", [row("s1", 1)]);
    writeSessionSnapshot(kv, "b", [row("s2", 2)]);
    writeSessionSnapshot(kv, "c", [row("s3", 3)]);
    writeSessionSnapshot(kv, "c", []);
    expect(Object.keys(kv.dump()).sort()).toEqual(["quillion.themePref", KEYS.workspaceSessions, key("a"), key("b")].sort());

    forgetSessionSnapshot(kv, "a");
    expect(readSessionSnapshot(kv, "a")).toBeNull();
    expect(readSessionSnapshot(kv, "b")?.map((s) => s.id)).toEqual(["s2"]);
    expect(JSON.parse(kv.get(KEYS.workspaceSessions)!)).toEqual(["b"]);

    writeSessionSnapshot(kv, "a", [row("s1", 1)]);
    clearSessionSnapshots(kv);
    expect(kv.dump()).toEqual({ "quillion.themePref": "dark" });
  });

  it("clearing with a broken index still leaves the rest alone", () => {
    const kv = memoryKeyValue({ [KEYS.workspaceSessions]: "{bad", "quillion.themePref": "dark" });
    clearSessionSnapshots(kv);
    expect(kv.dump()).toEqual({ "quillion.themePref": "dark" });
  });
});

describe("keeping the list in step with the data cache", () => {
  const ws = (id: string): WorkspaceInfo => ({ id, name: id, path: `/w/${id}`, preset: "starter", workspaceType: "local" });
  const conn = (id: string, baseUrl = "http://127.0.0.1:4096"): EngineConnection => ({
    workspace: ws(id),
    baseUrl,
    directory: `/w/${id}`,
    auth: null,
  });

  function setup(workspaces = ["a"]) {
    vi.useFakeTimers();
    const queryClient = createDataCache();
    queryClient.setQueryData(desktopKeys.workspaces, { workspaces: workspaces.map(ws) });
    const kv = memoryKeyValue();
    const set = vi.spyOn(kv, "set");
    const target = new EventTarget();
    const stop = watchSessionSnapshots(queryClient, kv, { intervalMs: 1000, target });
    const put = (id: string, sessions: unknown[], c = conn(id)) => queryClient.setQueryData(engineKeys.sessions(c), sessions);
    const stored = (id: string) => readSessionSnapshot(kv, id)?.map((s) => s.id) ?? null;
    const writesOf = (id: string) => set.mock.calls.filter(([k]) => k === key(id)).length;
    return { queryClient, kv, target, stop, put, stored, writesOf };
  }

  afterEach(() => {
    vi.useRealTimers();
  });

  it("writes the first list at once, then at most once per interval with the latest list", () => {
    const { put, stored, writesOf, stop } = setup();
    put("a", [row("s1", 1)]);
    vi.advanceTimersByTime(0);
    expect(stored("a")).toEqual(["s1"]);
    put("a", [row("s2", 2), row("s1", 1)]);
    put("a", [row("s3", 3), row("s2", 2), row("s1", 1)]);
    vi.advanceTimersByTime(500);
    expect(stored("a")).toEqual(["s1"]);
    vi.advanceTimersByTime(500);
    expect(stored("a")).toEqual(["s3", "s2", "s1"]);
    expect(writesOf("a")).toBe(2);
    stop();
  });

  it("does not rewrite an unchanged list, and a deleted session leaves the stored list", () => {
    const { put, stored, writesOf, stop } = setup();
    put("a", [row("s2", 2), row("s1", 1)]);
    vi.advanceTimersByTime(0);
    // A refetch with the same sessions (new objects, extra fields) is not a change.
    put("a", [row("s2", 2, { version: "x" }), row("s1", 1)]);
    vi.advanceTimersByTime(1000);
    expect(writesOf("a")).toBe(1);
    put("a", [row("s1", 1)]);
    vi.advanceTimersByTime(1000);
    expect(stored("a")).toEqual(["s1"]);
    put("a", []);
    vi.advanceTimersByTime(1000);
    expect(stored("a")).toBeNull();
    stop();
  });

  it.each<[string, (q: ReturnType<typeof setup>) => void]>([
    ["a workspace no longer listed (forgotten)", (q) => q.put("gone", [row("s1", 1)])],
    ["the stand-in key of a missing connection", (q) => q.queryClient.setQueryData(["desktop", "sessions", "", "", ""], [row("s1", 1)])],
    ["another kind of engine data", (q) => q.queryClient.setQueryData(engineKeys.agents(conn("a")), [row("s1", 1)])],
  ])("writes nothing for %s", (_name, act) => {
    const q = setup();
    act(q);
    vi.advanceTimersByTime(5000);
    expect(q.kv.dump()).toEqual({});
    q.stop();
  });

  it("the newest connection of a workspace wins while a write waits", () => {
    const { put, stored, stop } = setup();
    put("a", [row("s1", 1)]);
    vi.advanceTimersByTime(0);
    put("a", [row("old", 5)], conn("a", "http://127.0.0.1:1"));
    put("a", [row("new", 6)], conn("a", "http://127.0.0.1:2"));
    vi.advanceTimersByTime(1000);
    expect(stored("a")).toEqual(["new"]);
    stop();
  });

  it("stopping drops a waiting write (a cache cleared on sign-out is not written back)", () => {
    const { put, stored, stop, kv, queryClient } = setup();
    put("a", [row("s1", 1)]);
    vi.advanceTimersByTime(0);
    put("a", [row("s2", 2)]);
    queryClient.clear();
    clearSessionSnapshots(kv);
    stop();
    vi.advanceTimersByTime(5000);
    expect(stored("a")).toBeNull();
    expect(kv.dump()).toEqual({});
  });

  it("a page closing writes the waiting list at once", () => {
    const { put, stored, stop, target } = setup();
    put("a", [row("s1", 1)]);
    vi.advanceTimersByTime(0);
    put("a", [row("s2", 2)]);
    target.dispatchEvent(new Event("pagehide"));
    expect(stored("a")).toEqual(["s2"]);
    stop();
  });
});
