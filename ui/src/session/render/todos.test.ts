import { describe, expect, it } from "vitest";
import { panelTodos, summarizeTodos, todoGroup } from "./todos";
import { assistant, text, tool } from "./testing/fixtures";

describe("to-do status groups", () => {
  it.each([
    ["completed", "done"],
    ["DONE", "done"],
    ["success", "done"],
    ["in_progress", "active"],
    ["in-progress", "active"],
    ["running", "active"],
    ["active", "active"],
    ["cancelled", "cancelled"],
    ["canceled", "cancelled"],
    ["skipped", "cancelled"],
    ["pending", "pending"],
    ["whatever", "pending"],
  ])("%s is %s", (status, group) => {
    expect(todoGroup(status)).toBe(group);
  });
});

describe("where the panel takes its list from", () => {
  const cached = [{ id: "c1", content: "cached item", status: "pending", priority: "normal" }];
  const items = (list: unknown) => [{ content: "one", status: "completed" }, { title: "two" }, { content: "  " }, list].filter(Boolean);

  it.each([
    ["the tool's input", tool("todowrite", "completed", { todos: items(null) })],
    ["its state metadata", tool("todowrite", "completed", {}, { metadata: { todos: items(null) } })],
    ["the part metadata", { ...tool("todowrite", "completed", {}), metadata: { todos: items(null) } }],
    ["its JSON output", tool("todowrite", "completed", {}, { output: JSON.stringify(items(null)) })],
  ])("reads %s and drops empty items", (_name, part) => {
    const list = panelTodos([assistant("a1", [part])], cached);
    expect(list.map((t) => [t.content, t.status])).toEqual([
      ["one", "completed"],
      ["two", "pending"],
    ]);
  });

  it("takes the latest list in the shown messages", () => {
    const msgs = [
      assistant("a1", [tool("todowrite", "completed", { todos: [{ content: "old" }] })]),
      assistant("a2", [tool("todowrite", "completed", { todos: [{ content: "new" }] }), text("x")]),
    ];
    expect(panelTodos(msgs, cached).map((t) => t.content)).toEqual(["new"]);
  });

  it("falls back to the session's cached list", () => {
    expect(panelTodos([assistant("a1", [text("no todos")])], cached).map((t) => t.content)).toEqual(["cached item"]);
  });

  it("counts done items and knows when all are done", () => {
    const s = summarizeTodos(
      panelTodos(
        [],
        [
          { id: "1", content: "a", status: "completed", priority: "" },
          { id: "2", content: "b", status: "in_progress", priority: "" },
        ],
      ),
    );
    expect([s.done, s.total, s.allDone, s.groups.active.length]).toEqual([1, 2, false, 1]);
    expect(summarizeTodos([{ id: "1", content: "a", status: "done", priority: "" }]).allDone).toBe(true);
  });
});
