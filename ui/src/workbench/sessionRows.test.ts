import { describe, expect, it } from "vitest";
import { rowMark, visibleSessions, type SessionLike } from "./sessionRows";

const s = (id: string, parentID?: string): SessionLike => ({ id, parentID });
const eight = ["1", "2", "3", "4", "5", "6", "7", "8"].map((id) => s(id));

describe("session rows under a workspace", () => {
  it.each<[string, SessionLike[], { showAll: boolean; openSessionId: string | null }, string[], number]>([
    ["first five of many", eight, { showAll: false, openSessionId: null }, ["1", "2", "3", "4", "5"], 3],
    ["all when shown", eight, { showAll: true, openSessionId: null }, eight.map((x) => x.id), 0],
    ["open session beyond five is added", eight, { showAll: false, openSessionId: "7" }, ["1", "2", "3", "4", "5", "7"], 2],
    ["open child adds its root", [...eight, s("c", "8")], { showAll: false, openSessionId: "c" }, ["1", "2", "3", "4", "5", "8"], 2],
    [
      "children of listed sessions are hidden",
      [s("a"), s("b", "a"), s("c", "missing")],
      { showAll: false, openSessionId: null },
      ["a", "c"],
      0,
    ],
  ])("%s", (_n, sessions, options, ids, hidden) => {
    const result = visibleSessions(sessions, options);
    expect(result.rows.map((r) => r.id)).toEqual(ids);
    expect(result.hidden).toBe(hidden);
  });

  const list = [s("a"), s("b", "a"), s("c")];
  it.each<[string, string, Record<string, string>, ReturnType<typeof rowMark>]>([
    ["running", "a", { a: "running" }, "spinner"],
    ["retry", "a", { a: "retry" }, "spinner"],
    ["sending", "c", { c: "sending" }, "spinner"],
    ["error", "c", { c: "error" }, "error"],
    ["child running", "a", { b: "running" }, "child-running"],
    ["idle", "a", { a: "idle" }, null],
  ])("mark: %s", (_n, id, statuses, mark) => {
    expect(
      rowMark(
        list.find((x) => x.id === id)!,
        list,
        statuses,
      ),
    ).toBe(mark);
  });
});
