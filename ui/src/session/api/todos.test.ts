import { describe, expect, it } from "vitest";
import { normalizeTodos, todosOfToolPart } from "./todos";

describe("to-do normalisation", () => {
  it.each([
    [
      "complete item kept",
      { id: "t1", content: "Write", status: "done", priority: "high" },
      { id: "t1", content: "Write", status: "done", priority: "high" },
    ],
    [
      "title when no content, defaults filled",
      { title: " Plan " },
      { id: "todo-0-pending-normal-Plan", content: "Plan", status: "pending", priority: "normal" },
    ],
    [
      "text as last resort",
      { text: "Ship it", status: "in_progress" },
      { id: "todo-0-in_progress-normal-Ship it", content: "Ship it", status: "in_progress", priority: "normal" },
    ],
    ["no content: id ends in item", {}, { id: "todo-0-pending-normal-item", content: "", status: "pending", priority: "normal" }],
    [
      "long content cut to 32 in the id",
      { content: "x".repeat(40) },
      { id: `todo-0-pending-normal-${"x".repeat(32)}`, content: "x".repeat(40), status: "pending", priority: "normal" },
    ],
  ])("%s", (_name, raw, want) => {
    expect(normalizeTodos([raw])).toEqual([want]);
  });

  it("keeps each item's index in its id and skips entries that are not objects", () => {
    expect(normalizeTodos(["junk", null, { content: "b" }]).map((t) => t.id)).toEqual(["todo-2-pending-normal-b"]);
    expect(normalizeTodos({ not: "a list" })).toEqual([]);
  });
});

describe("the list a todowrite tool part carries", () => {
  const list = [{ content: "a" }];
  const part = (state: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
    type: "tool",
    tool: "todowrite",
    state,
    ...extra,
  });
  it.each([
    ["input todos", part({ input: { todos: list } }), list],
    ["input as JSON text", part({ input: JSON.stringify({ todos: list }) }), list],
    ["state metadata", part({ input: {}, metadata: { todos: list } }), list],
    ["part metadata", part({ input: {} }, { metadata: { todos: list } }), list],
    ["output as JSON list", part({ output: JSON.stringify(list) }), list],
    ["input before metadata", part({ input: { todos: list }, metadata: { todos: [] } }), list],
    ["tool name in any case", { ...part({ input: { todos: list } }), tool: "TodoWrite" }, list],
    ["output that is not JSON", part({ output: "done" }), null],
    ["no list anywhere", part({ input: { todos: "a" } }), null],
    ["another tool", { ...part({ input: { todos: list } }), tool: "todoread" }, null],
    ["not a tool part", { type: "text", tool: "todowrite", state: { input: { todos: list } } }, null],
    ["nothing", null, null],
  ])("%s", (_name, input, want) => {
    expect(todosOfToolPart(input)).toEqual(want);
  });
});
