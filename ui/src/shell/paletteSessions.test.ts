import { describe, expect, it } from "vitest";
import { paletteSessionItems, type PaletteGroup } from "./paletteSessions";

const groups: PaletteGroup[] = [
  {
    workspaceId: "ws_a",
    workspaceName: "Alpha",
    sessions: [
      { id: "a1", title: "Old plan", updated: 1 },
      { id: "a2", title: "New plan", updated: 5 },
    ],
  },
  { workspaceId: "ws_b", workspaceName: "Beta", sessions: [{ id: "b1", title: "Fix bug", slug: "brave-otter", updated: 9 }] },
];

describe("palette session search", () => {
  it("lists the selected workspace first, each group newest first", () => {
    expect(paletteSessionItems(groups, "ws_b", "").map((s) => s.id)).toEqual(["b1", "a2", "a1"]);
    expect(paletteSessionItems(groups, "ws_a", "").map((s) => s.id)).toEqual(["a2", "a1", "b1"]);
  });

  it.each([
    ["PLAN", ["a2", "a1"]],
    ["beta", ["b1"]],
    ["otter", ["b1"]],
    ["nothing", []],
  ])("filters by %j", (query, ids) => {
    expect(paletteSessionItems(groups, "ws_a", query).map((s) => s.id)).toEqual(ids);
  });
});
